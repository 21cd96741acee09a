#pragma once
// Values that cross the bridge between the page and the commands.
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/permissions.h"

namespace quillmere {

struct InvokeBody {
  enum class Kind { Json, Bytes };
  Kind kind = Kind::Json;
  nlohmann::json json = nlohmann::json::object();
  std::vector<std::uint8_t> bytes;

  static InvokeBody fromJson(nlohmann::json value) { return {Kind::Json, std::move(value), {}}; }
  static InvokeBody fromBytes(std::vector<std::uint8_t> value) { return {Kind::Bytes, nullptr, std::move(value)}; }
};

// A JSON body as the page sent it. A list of whole numbers 0..255 becomes bytes number by number,
// so a file sent that way is never held as a JSON tree. Throws on text that is not JSON.
InvokeBody readJsonBody(std::string_view text);

struct InvokeRequest {
  std::string invokeKey;  // as the page sent it; compared, never logged
  std::string command;
  CallSite site;
  InvokeBody body;
  std::map<std::string, std::string> headers;  // names in lower case

  std::optional<std::string> header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    if (it == headers.end()) return std::nullopt;
    return it->second;
  }
};

// A command's outcome; errors are values with the text the page's promise rejects with.
struct BridgeResult {
  bool ok = true;
  nlohmann::json value;
  std::string error;

  static BridgeResult success(nlohmann::json v = nullptr) { return {true, std::move(v), {}}; }
  static BridgeResult failure(std::string text) { return {false, nullptr, std::move(text)}; }
};

}  // namespace quillmere
