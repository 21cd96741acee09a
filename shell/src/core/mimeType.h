#pragma once
// Content types of served files: recognised by leading signature, else by extension.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace quillmere {

// The standard type of a non-text format recognised by its first bytes, if any.
std::optional<std::string_view> sniffContentType(std::span<const std::uint8_t> bytes);

// Looks up the text after the path's last "." (the whole path when it has none).
std::string_view contentTypeForExtension(std::string_view path);

// ".svg" by extension; otherwise a recognised signature, else the extension.
std::string_view chooseContentType(std::string_view path, std::span<const std::uint8_t> bytes);

}  // namespace quillmere
