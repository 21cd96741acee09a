#pragma once
// Build-time side of the asset table: compression, the perfect hash, script hashes.
#include <cstdint>
#include <string>
#include <vector>

#include "core/assetTable.h"

namespace quillmere::tools {

struct SourceFile {
  std::string key;  // "/" + path below the interface root
  std::vector<std::uint8_t> bytes;
};

struct StoredFile {
  std::string key;
  std::vector<std::uint8_t> stored;  // Brotli stream
  std::uint32_t size;
};

// An owning table; view() hands out the form the provider reads.
struct BuiltAssetTable {
  std::uint64_t seed = 0;
  std::vector<AssetDisplacement> displacements;
  std::vector<std::string> keys;          // in hash order
  std::vector<AssetEntry> entries;        // keys point into `keys`
  std::vector<std::uint8_t> blob;
  std::vector<std::string> scriptHashes;  // owning storage for the views below
  std::vector<std::string_view> scriptHashViews;

  BuiltAssetTable() = default;
  BuiltAssetTable(BuiltAssetTable&&) = default;  // moving keeps the views valid; copying would not
  BuiltAssetTable& operator=(BuiltAssetTable&&) = default;
  BuiltAssetTable(const BuiltAssetTable&) = delete;

  AssetTable view() const;
};

// Text gets the encoder's best quality; already-compressed formats a fast one.
int brotliQualityFor(const std::string& key, const std::vector<std::uint8_t>& bytes);

std::vector<std::uint8_t> brotliCompress(const std::vector<std::uint8_t>& bytes, int quality);

// Compresses every file (in parallel) in the given order.
std::vector<StoredFile> compressAll(const std::vector<SourceFile>& files);

// Hash-and-displace over the keys: one displacement pair per five keys. Throws when no seed works.
BuiltAssetTable buildAssetTable(std::vector<StoredFile> files, const std::vector<std::string>& scriptHashes);

std::string sha256Base64(const std::vector<std::uint8_t>& bytes);

}  // namespace quillmere::tools
