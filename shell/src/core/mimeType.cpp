/*
 * Picks the content type of a served file from its first bytes and its name. chooseContentType is
 * the entry that joins the two: it asks sniffContentType first, except for SVG, and falls back to
 * contentTypeForExtension. Sniffing tries container formats and short magics before the table of
 * fixed signatures. Everything here works on views and static tables, so no state is kept between
 * calls.
 */
#include "core/mimeType.h"

#include <algorithm>
#include <cstring>

namespace quillmere {

namespace {

bool startsWith(std::span<const std::uint8_t> b, std::size_t at, std::string_view sig) {
  // The size test comes first, so a short or empty file yields false and memcmp never reads past
  // its end.
  return b.size() >= at + sig.size() && std::memcmp(b.data() + at, sig.data(), sig.size()) == 0;
}

struct Signature {
  std::size_t offset;
  // Patterns may hold NUL bytes, so the table uses sv literals, which keep the full length instead
  // of stopping at the first NUL.
  std::string_view bytes;
  std::string_view type;
};

using namespace std::string_view_literals;

// Fixed-offset signatures; RIFF and ISO media containers are told apart below.
constexpr Signature kSignatures[] = {
    {0, "\x89PNG\r\n\x1a\n"sv, "image/png"},
    {0, "\xFF\xD8\xFF"sv, "image/jpeg"},
    {0, "GIF87a"sv, "image/gif"},
    {0, "GIF89a"sv, "image/gif"},
    {0, "\x00\x00\x01\x00"sv, "image/vnd.microsoft.icon"},
    {0, "II*\x00"sv, "image/tiff"},
    {0, "MM\x00*"sv, "image/tiff"},
    {0, "8BPS"sv, "image/vnd.adobe.photoshop"},
    {0, "\x00\x00\x00\x0CJXL \x0D\x0A\x87\x0A"sv, "image/jxl"},
    {0, "\xFF\x0A"sv, "image/jxl"},
    {0, "fLaC"sv, "audio/x-flac"},
    {0, "OggS"sv, "audio/ogg"},
    {0, "MThd"sv, "audio/midi"},
    {0, "#!AMR"sv, "audio/amr"},
    {0, "\x1A\x45\xDF\xA3"sv, "video/webm"},
    {0, "FLV\x01"sv, "video/x-flv"},
    {0, "PK\x03\x04"sv, "application/zip"},
    {0, "PK\x05\x06"sv, "application/zip"},
    {0, "\x1F\x8B"sv, "application/gzip"},
    {0, "\xFD" "7zXZ\x00"sv, "application/x-xz"},
    {0, "7z\xBC\xAF\x27\x1C"sv, "application/x-7z-compressed"},
    {0, "Rar!\x1A\x07"sv, "application/vnd.rar"},
    {0, "\x28\xB5\x2F\xFD"sv, "application/zstd"},
    {257, "ustar"sv, "application/x-tar"},
    {0, "\x00\x61\x73\x6D"sv, "application/wasm"},
    {0, "wOFF"sv, "application/font-woff"},
    {0, "wOF2"sv, "application/font-woff"},
    {0, "\x00\x01\x00\x00\x00"sv, "application/font-sfnt"},
    {0, "OTTO"sv, "application/font-sfnt"},
    {0, "%PDF"sv, "application/pdf"},
    {0, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv, "application/x-ole-storage"},
    {0, "\x7F" "ELF"sv, "application/x-executable"},
};

}  // namespace

std::optional<std::string_view> sniffContentType(std::span<const std::uint8_t> b) {
  // A RIFF file holds its size in bytes 4 to 7 and its form at 8, so the form decides the type. An
  // unlisted form falls through to the later checks.
  if (startsWith(b, 0, "RIFF")) {
    if (startsWith(b, 8, "WEBP")) return "image/webp";
    if (startsWith(b, 8, "WAVE")) return "audio/x-wav";
    if (startsWith(b, 8, "AVI ")) return "video/x-msvideo";
  }
  // The brand occupies bytes 8 to 11, hence the minimum of 12. A brand not listed below, such as
  // "isom", counts as MP4.
  if (startsWith(b, 4, "ftyp") && b.size() >= 12) {
    if (startsWith(b, 8, "avif") || startsWith(b, 8, "avis")) return "image/avif";
    if (startsWith(b, 8, "heic") || startsWith(b, 8, "heix")) return "image/heif";
    if (startsWith(b, 8, "qt  ")) return "video/quicktime";
    if (startsWith(b, 8, "M4A ")) return "audio/m4a";
    return "video/mp4";
  }
  // Short magics that text could begin with get a second check.
  if (startsWith(b, 0, "BM") && b.size() >= 10 && b[6] == 0 && b[7] == 0 && b[8] == 0 && b[9] == 0)
    return "image/bmp";
  // Text may begin with "ID3" too, so the next byte must be a tag version from 2 to 4.
  if (startsWith(b, 0, "ID3") && b.size() >= 4 && b[3] >= 2 && b[3] <= 4) return "audio/mpeg";
  // The byte after "BZh" is the block size as an ASCII digit, '1' to '9'.
  if (startsWith(b, 0, "BZh") && b.size() >= 4 && b[3] >= '1' && b[3] <= '9') return "application/x-bzip2";
  // The first match wins, so a new signature that extends an existing one must stand before it.
  for (const Signature& s : kSignatures)
    if (startsWith(b, s.offset, s.bytes)) return s.type;
  return std::nullopt;
}

std::string_view contentTypeForExtension(std::string_view path) {
  // The search covers the whole path, not just the last segment: "a.b/readme" gives "b/readme",
  // which matches no row. Comparison is case-sensitive.
  const std::size_t dot = path.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? path : path.substr(dot + 1);
  struct Row {
    std::string_view ext, type;
  };
  static constexpr Row kRows[] = {
      {"css", "text/css"},       {"less", "text/css"},
      {"sass", "text/css"},      {"styl", "text/css"},
      {"csv", "text/csv"},       {"html", "text/html"},
      {"ico", "image/vnd.microsoft.icon"},
      {"js", "text/javascript"}, {"mjs", "text/javascript"},
      {"json", "application/json"},
      {"jsonld", "application/ld+json"},
      {"mp4", "video/mp4"},      {"bin", "application/octet-stream"},
      {"rtf", "application/rtf"}, {"svg", "image/svg+xml"},
      {"txt", "text/plain"},
  };
  for (const Row& r : kRows)
    if (r.ext == ext) return r.type;
  // Unknown extensions and names without one are served as HTML.
  return "text/html";
}

std::string_view chooseContentType(std::string_view path, std::span<const std::uint8_t> bytes) {
  // SVG is text without a signature in the table, so the name decides before any bytes are
  // examined.
  if (path.ends_with(".svg")) return contentTypeForExtension(path);
  if (auto sniffed = sniffContentType(bytes); sniffed && *sniffed != "text/plain") return *sniffed;
  return contentTypeForExtension(path);
}

}  // namespace quillmere
