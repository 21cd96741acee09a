/*
 * Finds embedded files by key and unpacks them on request. A key is hashed once; one part of the
 * hash picks a displacement pair, and that pair with the other two parts gives the single slot
 * where the entry can be. The provider then decompresses that entry's slice of the blob into a
 * fresh buffer, keeping no cache or other changing state.
 */
#include "core/assetTable.h"

#include <brotli/decode.h>

#include <memory>

namespace quillmere {

namespace {

std::uint64_t mix64(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

}  // namespace

// The table's order and displacements depend on these exact results, so a change to a constant,
// the seed's use or the split into three parts makes stored keys unfindable unless the table is
// built to match.
AssetKeyHash hashAssetKey(std::string_view key, std::uint64_t seed) {
  std::uint64_t h = 0xcbf29ce484222325ULL ^ mix64(seed);
  for (unsigned char c : key) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  const std::uint64_t a = mix64(h);
  const std::uint64_t b = mix64(a ^ seed ^ 0x9e3779b97f4a7c15ULL);
  return {static_cast<std::uint32_t>(a >> 32), static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b)};
}

const AssetEntry* findAssetEntry(const AssetTable& table, std::string_view key) {
  if (table.entries.empty() || table.displacements.empty()) return nullptr;
  const AssetKeyHash h = hashAssetKey(key, table.seed);
  const AssetDisplacement d = table.displacements[h.g % table.displacements.size()];
  // With d1 = 2, d2 = 3, f1 = 5, f2 = 4 and 10 entries, the slot is (3 + 5 * 2 + 4) % 10 = 7.
  const AssetEntry& entry = table.entries[displacedIndex(h, d, static_cast<std::uint32_t>(table.entries.size()))];
  // An absent key also lands on some slot, so only this comparison tells it from a present one.
  return entry.key == key ? &entry : nullptr;
}

std::optional<std::vector<std::uint8_t>> AssetProvider::get(std::string_view key) const {
  const AssetEntry* entry = findAssetEntry(table_, key);
  if (!entry) return std::nullopt;

  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) return std::nullopt;

  // One spare byte lets a stream that runs past the recorded size be caught.
  std::vector<std::uint8_t> out(std::size_t{entry->size} + 1);
  const std::uint8_t* next_in = table_.blob + entry->offset;
  std::size_t avail_in = entry->storedSize;
  std::uint8_t* next_out = out.data();
  std::size_t avail_out = out.size();
  const BrotliDecoderResult result =
      BrotliDecoderDecompressStream(decoder.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
  const std::size_t produced = out.size() - avail_out;
  // For a recorded size of 100 the buffer holds 101 bytes: a stream giving 101 or more fails here,
  // as does one that ends early or leaves input unread.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0 || produced != entry->size) return std::nullopt;
  out.resize(produced);
  return out;
}

void AssetProvider::iterate(
    const std::function<void(std::string_view, std::span<const std::uint8_t>)>& visit) const {
  // Visitors get the compressed bytes as stored, not the file's contents.
  for (const AssetEntry& e : table_.entries) visit(e.key, {table_.blob + e.offset, e.storedSize});
}

std::vector<std::string_view> AssetProvider::scriptHashes(std::string_view) const {
  // No page has hashes of its own.
  return {table_.scriptHashes.begin(), table_.scriptHashes.end()};
}

}  // namespace quillmere
