/*
 * Checks how a content type is picked from a file's first bytes and from its path. The two sources
 * are tested apart first, sniffContentType on bytes and contentTypeForExtension on paths. The last
 * test then covers chooseContentType, which has to settle which of them wins.
 */
#include "core/mimeType.h"

#include <gtest/gtest.h>

using namespace quillmere;

namespace {

std::vector<std::uint8_t> b(std::string_view s) { return {s.begin(), s.end()}; }

TEST(MimeType, SignaturesOfBinaryFormats) {
  using namespace std::string_view_literals;
  // The bytes are string_views made with the sv suffix because several hold zeros, where a plain C
  // string would end. The mp4 literal is split after \x18 because the f of ftyp is a hex digit and
  // would be read into the escape.
  struct Case {
    std::string_view bytes;
    const char* type;
  } cases[] = {
      {"\x89PNG\r\n\x1a\n\0\0\0\rIHDR"sv, "image/png"},
      {"\xFF\xD8\xFF\xE0\0\x10JFIF"sv, "image/jpeg"},
      {"GIF89a\x01\0"sv, "image/gif"},
      {"RIFF\0\0\0\0WEBPVP8 "sv, "image/webp"},
      {"RIFF\0\0\0\0WAVEfmt "sv, "audio/x-wav"},
      {"\0\0\0\x18" "ftypmp42"sv, "video/mp4"},
      {"BM\x36\0\0\0\0\0\0\0"sv, "image/bmp"},
      {"PK\x03\x04\x14\0"sv, "application/zip"},
      {"wOF2\0\x01\0\0"sv, "application/font-woff"},
      {"%PDF-1.7"sv, "application/pdf"},
  };
  for (const auto& c : cases) {
    const auto sniffed = sniffContentType(b(c.bytes));
    ASSERT_TRUE(sniffed) << c.type;
    EXPECT_EQ(*sniffed, c.type);
  }
}

TEST(MimeType, TextIsNotRecognised) {
  // "BMW" and "ID3" open with the letters of binary signatures, so those few letters alone must
  // not decide. The empty text and "P" are shorter than a signature and must not be read past
  // their end.
  for (std::string_view text : {"export const a = 1;", "<!doctype html>", "{\"a\":1}", "body { color: red }",
                                "BMW drives", "ID3 is a tag", "<svg xmlns='http://www.w3.org/2000/svg'/>", "", "P"})
    EXPECT_FALSE(sniffContentType(b(text))) << text;
}

// The extension is what follows the last dot, or the whole path if there is none: "css" gives
// text/css, while "a.tar.gz" is looked up as "gz". Case counts, so "JS" is unknown, and an unknown
// extension falls back to text/html.
TEST(MimeType, ExtensionTable) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"css/unified-workspace.css", "text/css"}, {"a.less", "text/css"},
      {"a.sass", "text/css"},                    {"a.styl", "text/css"},
      {"a.csv", "text/csv"},                     {"index.html", "text/html"},
      {"favicon.ico", "image/vnd.microsoft.icon"},
      {"core/depthMap.js", "text/javascript"},   {"a.mjs", "text/javascript"},
      {"data/library-catalog.sample.json", "application/json"},
      {"a.jsonld", "application/ld+json"},       {"a.mp4", "video/mp4"},
      {"a.bin", "application/octet-stream"},     {"a.rtf", "application/rtf"},
      {"a.svg", "image/svg+xml"},                {"a.txt", "text/plain"},
      {"help/user-manual", "text/html"},         {"a.tar.gz", "text/html"},
      {"css", "text/css"},                       {"a.JS", "text/html"},
  };
  for (const auto& c : cases) EXPECT_EQ(contentTypeForExtension(c.path), c.type) << c.path;
}

TEST(MimeType, SvgGoesByExtensionEverythingElseBySignatureFirst) {
  const auto png = b("\x89PNG\r\n\x1a\n....");
  EXPECT_EQ(chooseContentType("x.svg", png), "image/svg+xml");
  EXPECT_EQ(chooseContentType("x.txt", png), "image/png");
  EXPECT_EQ(chooseContentType("x.js", b("export {}")), "text/javascript");
  // The bytes match no signature and png isn't taken from the extension either, so the text/html
  // fallback is left.
  EXPECT_EQ(chooseContentType("x.png", b("not really")), "text/html");
}

}  // namespace
