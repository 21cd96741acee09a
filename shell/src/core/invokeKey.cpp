/*
 * Draws the per-run bridge key from the kernel and writes it as printable text. drawInvokeKey
 * fills a fixed buffer and hands it to encodeZ85, whose length rule the buffer size meets.
 */
#include "core/invokeKey.h"

#include <sys/random.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace quillmere {

namespace {
constexpr char kZ85Alphabet[] =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
}

std::string encodeZ85(std::span<const std::uint8_t> bytes) {
  if (bytes.size() % 4 != 0) throw std::invalid_argument("Z85 input length must be a multiple of 4");
  std::string out;
  out.reserve(bytes.size() / 4 * 5);
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    std::uint32_t value = (std::uint32_t{bytes[i]} << 24) | (std::uint32_t{bytes[i + 1]} << 16) |
                          (std::uint32_t{bytes[i + 2]} << 8) | std::uint32_t{bytes[i + 3]};
    char block[5];
    // Digits come out least significant first, so the block fills from the back: bytes 0, 0, 0, 86
    // give "00011". Five digits suffice because 85^5 exceeds 2^32.
    for (int k = 4; k >= 0; --k) {
      block[k] = kZ85Alphabet[value % 85];
      value /= 85;
    }
    out.append(block, 5);
  }
  return out;
}

std::string drawInvokeKey() {
  std::array<std::uint8_t, kInvokeKeyBytes> raw{};
  std::size_t filled = 0;
  while (filled < raw.size()) {
    // A call may deliver fewer bytes than asked or be interrupted by a signal; the loop continues
    // until the buffer is full.
    ssize_t got = getrandom(raw.data() + filled, raw.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    filled += static_cast<std::size_t>(got);
  }
  return encodeZ85(raw);
}

}  // namespace quillmere
