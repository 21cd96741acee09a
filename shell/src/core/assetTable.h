#pragma once
// The embedded interface files: a read-only perfect-hash table of Brotli streams,
// and the provider that decompresses one file per request.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere {

struct AssetDisplacement {
  std::uint32_t d1;
  std::uint32_t d2;
};

struct AssetEntry {
  std::string_view key;       // "/" + path below the interface root
  std::uint64_t offset;       // into the blob
  std::uint32_t storedSize;   // compressed bytes
  std::uint32_t size;         // the file's own size; decompression never yields more
};

struct AssetTable {
  std::uint64_t seed = 0;
  std::span<const AssetDisplacement> displacements;
  std::span<const AssetEntry> entries;  // in hash order
  const std::uint8_t* blob = nullptr;
  std::span<const std::string_view> scriptHashes;  // "'sha256-…'" per script file
};

struct AssetKeyHash {
  std::uint32_t g, f1, f2;
};

AssetKeyHash hashAssetKey(std::string_view key, std::uint64_t seed);

// Slot of a key for a given displacement pair, modulo the entry count.
inline std::uint32_t displacedIndex(const AssetKeyHash& h, AssetDisplacement d, std::uint32_t count) {
  return (d.d2 + h.f1 * d.d1 + h.f2) % count;
}

// One hash and one key comparison; null when absent.
const AssetEntry* findAssetEntry(const AssetTable& table, std::string_view key);

class AssetProvider {
 public:
  AssetProvider() = default;
  explicit AssetProvider(AssetTable table) : table_(table) {}

  void setup() {}
  // Decompresses the file anew; a stream that does not decode to its recorded size is absent.
  std::optional<std::vector<std::uint8_t>> get(std::string_view key) const;
  void iterate(const std::function<void(std::string_view key, std::span<const std::uint8_t> stored)>& visit) const;
  std::vector<std::string_view> scriptHashes(std::string_view pageKey) const;

  const AssetTable& table() const { return table_; }

 private:
  AssetTable table_{};
};

// The table compiled into this executable (generated at build time).
AssetTable embeddedAssetTable();

}  // namespace quillmere
