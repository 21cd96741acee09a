/*
 * Turns source files into a lookup table with no empty slots, and computes SHA-256 digests in
 * Base64. compressAll packs the files in parallel, and buildAssetTable then sorts them, searches
 * for a seed and displacements that give each key its own slot, and lays the compressed bytes end
 * to end in slot order. The result depends only on the input, so repeated builds agree. Readers
 * reach the table through view, which refers to the storage of the built table.
 */
#include "tools/assetTableBuilder.h"

#include <brotli/encode.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "core/mimeType.h"

namespace quillmere::tools {

// The blob is handed over as a bare pointer, so the view must not outlive this table, and the blob
// must not be changed while the view is in use.
AssetTable BuiltAssetTable::view() const {
  return AssetTable{seed, displacements, entries, blob.data(), scriptHashViews};
}

// The choice rests on the content, not on the key: any type recognised from the bytes gets quality
// 5.
int brotliQualityFor(const std::string&, const std::vector<std::uint8_t>& bytes) {
  // Compressed images and archives gain nothing from quality 11 and cost seconds per megabyte.
  return sniffContentType(bytes) ? 5 : BROTLI_MAX_QUALITY;
}

std::vector<std::uint8_t> brotliCompress(const std::vector<std::uint8_t>& bytes, int quality) {
  // outSize holds the capacity going in and the number of bytes written coming out. The bound is
  // zero when it cannot be represented, and the next line then falls back to the input size plus
  // 1024.
  std::size_t outSize = BrotliEncoderMaxCompressedSize(bytes.size());
  if (outSize == 0) outSize = bytes.size() + 1024;
  std::vector<std::uint8_t> out(outSize);
  if (!BrotliEncoderCompress(quality, BROTLI_MAX_WINDOW_BITS, BROTLI_MODE_GENERIC, bytes.size(), bytes.data(),
                             &outSize, out.data()))
    throw std::runtime_error("brotli compression failed");
  // Cuts the buffer from the worst-case bound down to the bytes actually produced.
  out.resize(outSize);
  return out;
}

// Workers claim files through a shared counter, and each writes only the elements it has claimed.
// The vector already has its final size, so no lock is needed and the output keeps the input
// order.
std::vector<StoredFile> compressAll(const std::vector<SourceFile>& files) {
  std::vector<StoredFile> out(files.size());
  std::atomic<std::size_t> next{0};
  std::exception_ptr failure;
  std::atomic<bool> failed{false};
  auto worker = [&] {
    for (std::size_t i; (i = next++) < files.size();) {
      try {
        // Checked before the cast below, which would otherwise silently cut the size to 32 bits.
        if (files[i].bytes.size() > UINT32_MAX) throw std::runtime_error(files[i].key + ": file too large");
        out[i] = {files[i].key, brotliCompress(files[i].bytes, brotliQualityFor(files[i].key, files[i].bytes)),
                  static_cast<std::uint32_t>(files[i].bytes.size())};
      } catch (...) {
        // An exception leaving a thread would end the program, so it is kept for the caller. Only
        // the first worker to set the flag stores its exception, and it is read after the joins;
        // the other files are still processed.
        if (!failed.exchange(true)) failure = std::current_exception();
      }
    }
  };
  std::vector<std::thread> threads;
  // hardware_concurrency may return zero, and at least one worker is needed to do the work.
  const unsigned n = std::max(1u, std::min(std::thread::hardware_concurrency(), 16u));
  for (unsigned t = 0; t < n; ++t) threads.emplace_back(worker);
  for (auto& t : threads) t.join();
  if (failure) std::rethrow_exception(failure);
  return out;
}

namespace {

// Tries one seed; fills `slotOf` (file index per slot) and the displacements on success.
bool placeAll(const std::vector<StoredFile>& files, std::uint64_t seed, std::vector<AssetDisplacement>& disps,
              std::vector<std::size_t>& slotOf) {
  const std::uint32_t n = static_cast<std::uint32_t>(files.size());
  const std::size_t buckets = disps.size();
  std::vector<AssetKeyHash> hashes;
  hashes.reserve(n);
  for (const auto& f : files) hashes.push_back(hashAssetKey(f.key, seed));

  // Keys are grouped by one part of their hash. A whole group shares one displacement pair, so its
  // members have to be placed together.
  std::vector<std::vector<std::size_t>> members(buckets);
  for (std::size_t i = 0; i < n; ++i) members[hashes[i].g % buckets].push_back(i);
  std::vector<std::size_t> order(buckets);
  for (std::size_t b = 0; b < buckets; ++b) order[b] = b;
  // The largest groups go first, while many slots are still free. The stable sort keeps equal
  // groups in index order, so the outcome is repeatable.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return members[a].size() > members[b].size(); });

  constexpr std::size_t kFree = SIZE_MAX;
  slotOf.assign(n, kFree);
  std::vector<std::uint32_t> trial;
  for (std::size_t b : order) {
    // No key belongs to this group, so any pair would do; a fixed one keeps the output the same
    // each time.
    if (members[b].empty()) {
      disps[b] = {0, 0};
      continue;
    }
    bool placed = false;
    for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
      for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
        trial.clear();
        bool ok = true;
        for (std::size_t i : members[b]) {
          const std::uint32_t slot = displacedIndex(hashes[i], {d1, d2}, n);
          // A slot can be taken by an earlier group or by another member of this one, and either
          // clash rejects the pair.
          if (slotOf[slot] != kFree || std::find(trial.begin(), trial.end(), slot) != trial.end()) {
            ok = false;
            break;
          }
          trial.push_back(slot);
        }
        if (!ok) continue;
        // Slots are claimed only after the entire group fits, so a rejected pair leaves nothing to
        // undo.
        for (std::size_t k = 0; k < trial.size(); ++k) slotOf[trial[k]] = members[b][k];
        disps[b] = {d1, d2};
        placed = true;
      }
    }
    // All n by n pairs failed for this group. The caller tries the next seed, which rehashes every
    // key.
    if (!placed) return false;
  }
  return true;
}

}  // namespace

BuiltAssetTable buildAssetTable(std::vector<StoredFile> files, const std::vector<std::string>& scriptHashes) {
  BuiltAssetTable table;
  table.scriptHashes = scriptHashes;
  // Built from the table's own copies, so they do not depend on the caller's vector.
  for (const auto& h : table.scriptHashes) table.scriptHashViews.emplace_back(h);
  if (files.empty()) return table;

  // Sorting makes the table independent of the input order and puts equal keys side by side.
  // Duplicates must be rejected here, since they would collide under every seed.
  std::sort(files.begin(), files.end(), [](const StoredFile& a, const StoredFile& b) { return a.key < b.key; });
  for (std::size_t i = 1; i < files.size(); ++i)
    if (files[i].key == files[i - 1].key) throw std::invalid_argument("duplicate asset key " + files[i].key);

  std::vector<std::size_t> slotOf;
  // One group for every five files, rounded up: 11 files give (11 + 4) / 5 = 3 groups.
  table.displacements.resize((files.size() + 4) / 5);
  std::uint64_t seed = 0x51a1e5eedULL;  // fixed start: the same files give the same table
  bool done = false;
  for (int attempt = 0; attempt < 1000 && !done; ++attempt, ++seed)
    done = placeAll(files, seed, table.displacements, slotOf);
  if (!done) throw std::runtime_error("no perfect hash found for the asset keys");
  // The loop increments the seed once more after the successful attempt, so the one that worked is
  // one less.
  table.seed = seed - 1;

  table.keys.reserve(files.size());
  // All keys are stored before the first entry is made from them, so the key vector no longer
  // grows while entries are being built.
  for (std::size_t slot = 0; slot < files.size(); ++slot) table.keys.push_back(files[slotOf[slot]].key);
  for (std::size_t slot = 0; slot < files.size(); ++slot) {
    const StoredFile& f = files[slotOf[slot]];
    // The blob's size before the append is this file's offset, so the entry has to be added first.
    // With stored sizes 10 and 4, the offsets are 0 and 10.
    table.entries.push_back({table.keys[slot], table.blob.size(), static_cast<std::uint32_t>(f.stored.size()), f.size});
    table.blob.insert(table.blob.end(), f.stored.begin(), f.stored.end());
  }
  return table;
}

namespace {

// The SHA-256 round constants, one for each of the 64 rounds.
constexpr std::array<std::uint32_t, 64> kK = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n must be from 1 to 31, because shifting a 32-bit value by 32 is undefined.
std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

std::array<std::uint8_t, 32> sha256(const std::vector<std::uint8_t>& data) {
  std::array<std::uint32_t, 8> h = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                    0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::vector<std::uint8_t> msg(data);
  const std::uint64_t bits = static_cast<std::uint64_t>(data.size()) * 8;
  // Padding is a 0x80 byte, zeros up to 56 modulo 64, then the bit length as eight big-endian
  // bytes. Three input bytes take 52 zeros and fill one block; 56 bytes spill into a second.
  msg.push_back(0x80);
  while (msg.size() % 64 != 56) msg.push_back(0);
  for (int i = 7; i >= 0; --i) msg.push_back(static_cast<std::uint8_t>(bits >> (i * 8)));
  for (std::size_t off = 0; off < msg.size(); off += 64) {
    std::uint32_t w[64];
    for (int i = 0; i < 16; ++i)
      w[i] = (std::uint32_t{msg[off + i * 4]} << 24) | (std::uint32_t{msg[off + i * 4 + 1]} << 16) |
             (std::uint32_t{msg[off + i * 4 + 2]} << 8) | std::uint32_t{msg[off + i * 4 + 3]};
    // Extends the 16 words of the block to the 64 that the rounds consume.
    for (int i = 16; i < 64; ++i) {
      const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    // These are copies, so h keeps the state from before the block, which is added back after the
    // rounds.
    auto [a, b, c, d, e, f, g, hh] = h;
    for (int i = 0; i < 64; ++i) {
      const std::uint32_t t1 = hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kK[i] + w[i];
      const std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      // The shift runs from the last variable to the first, so each one takes its neighbour's
      // value before that is overwritten.
      hh = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    h[0] += a; h[1] += b; h[2] += c; h[3] += d; h[4] += e; h[5] += f; h[6] += g; h[7] += hh;
  }
  std::array<std::uint8_t, 32> out{};
  for (int i = 0; i < 8; ++i)
    for (int k = 0; k < 4; ++k) out[i * 4 + k] = static_cast<std::uint8_t>(h[i] >> (24 - 8 * k));
  return out;
}

}  // namespace

// The 32 digest bytes make ten full groups and one of two bytes, so the result is 44 characters
// long and ends in a single "=".
std::string sha256Base64(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto digest = sha256(bytes);
  std::string out;
  for (std::size_t i = 0; i < digest.size(); i += 3) {
    // Bytes past the end count as zero bits here, and the matching output characters are replaced
    // by padding below.
    const std::uint32_t v = (std::uint32_t{digest[i]} << 16) | (i + 1 < digest.size() ? digest[i + 1] << 8 : 0) |
                            (i + 2 < digest.size() ? digest[i + 2] : 0);
    out.push_back(kB64[(v >> 18) & 63]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.push_back(i + 1 < digest.size() ? kB64[(v >> 6) & 63] : '=');
    out.push_back(i + 2 < digest.size() ? kB64[v & 63] : '=');
  }
  return out;
}

}  // namespace quillmere::tools
