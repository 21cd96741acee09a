#pragma once
// Text helpers shared by request paths, headers and file paths: hex digits, percent decoding, UTF-8.
#include <string>
#include <string_view>

namespace quillmere {

// 0..15, or -1 when the character is not a hexadecimal digit.
int hexValue(char c);

// "%" and two hexadecimal digits become that byte; anything else stays as it is.
std::string percentDecode(std::string_view text);

// Well-formed UTF-8: no overlong forms, surrogates or code points past U+10FFFF.
bool isValidUtf8(std::string_view bytes);

// Replaces ill-formed UTF-8 with U+FFFD, one per maximal ill-formed subpart.
std::string toValidUtf8(std::string_view bytes);

// The text with each NUL written as "\u0000", so that it survives C strings and stays readable.
std::string escapeNul(std::string_view text);

}  // namespace quillmere
