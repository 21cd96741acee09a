#pragma once
// The per-run bridge key: 16 bytes from the kernel's random source, written in Z85.
#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace quillmere {

inline constexpr std::size_t kInvokeKeyBytes = 16;
inline constexpr std::size_t kInvokeKeyChars = kInvokeKeyBytes / 4 * 5;  // 20

// Z85 (ZeroMQ RFC 32): each 4 bytes, big-endian, become 5 characters.
// Throws std::invalid_argument when the length is not a multiple of 4.
std::string encodeZ85(std::span<const std::uint8_t> bytes);

// Draws a fresh key with getrandom(2); throws std::system_error when the source fails.
std::string drawInvokeKey();

}  // namespace quillmere
