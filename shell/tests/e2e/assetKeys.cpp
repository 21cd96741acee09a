// Test helper: prints the key of every entry of the table compiled into this build, one a line.
#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "core/assetTable.h"

int main() {
  const quillmere::AssetTable table = quillmere::embeddedAssetTable();
  std::vector<std::string> keys;
  for (const auto& entry : table.entries) keys.emplace_back(entry.key);
  std::sort(keys.begin(), keys.end());
  for (const auto& key : keys) std::cout << key << "\n";
}
