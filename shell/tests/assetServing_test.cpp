/*
 * Tests the path from a request string to an asset response: decoding and normalising the path,
 * finding a key in a compressed table, unpacking its bytes and choosing the content type. Most
 * tests build a small table in memory with the same builder tools, then read it through an
 * AssetProvider over the table's view. The last test instead compares the table embedded in the
 * build with the folder on disk. The view is taken from a table that has to stay alive while the
 * provider is used.
 */
#include "core/assetServing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "tools/assetTableBuilder.h"

using namespace quillmere;
using quillmere::tools::BuiltAssetTable;

namespace {

std::vector<std::uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }
std::string textOf(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

// The explicit length is needed because the text holds NUL bytes; without it the string would end
// after the first 8 bytes instead of all 16.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);

// Goes through the real compression and table building, so lookups and unpacking are exercised
// too. The second argument of buildAssetTable is left empty.
BuiltAssetTable makeTable(const std::map<std::string, std::string>& files) {
  std::vector<tools::SourceFile> sources;
  for (const auto& [key, text] : files) sources.push_back({key, bytesOf(text)});
  return tools::buildAssetTable(tools::compressAll(sources), {});
}

// Several keys compete on purpose: "/guide" with "/guide.html", and "/docs.html" with
// "/docs/index.html", so the order of the fallbacks shows in which text comes back. Two others
// have contents that disagree with their extension, to show when the bytes decide the type.
const std::map<std::string, std::string> kSite = {
    {"/index.html", "<!doctype html><title>workspace</title>"},
    {"/css/unified-workspace.css", "body{}"},
    {"/core/depthMap.js", "export const a = 1;"},
    {"/help/user-manual.html", "<h1>manual</h1>"},
    {"/docs/index.html", "<h1>docs</h1>"},
    {"/docs.html", "<h1>docs page</h1>"},
    {"/guide", "plain guide"},
    {"/guide.html", "<h1>guide page</h1>"},
    {"/help/index.html", "<h1>help</h1>"},
    {"/assets/borders/border_001.png", kPng},
    {"/images/looks-like-text.txt", kPng},
    {"/core/not-an-image.png", "export {};"},
    {"/data/library-catalog.sample.json", "{}"},
    {"/caf\xC3\xA9.txt", "accent"},
    {"/a b.js", "space"},
};

// `servedKey` names the kSite entry whose text must come back, which can differ from the path
// asked for. The stream operator makes a failing case print its request.
struct RequestCase {
  const char* request;
  const char* servedKey;
  const char* contentType;
  friend std::ostream& operator<<(std::ostream& os, const RequestCase& c) { return os << '"' << c.request << '"'; }
};

class ServeRequest : public ::testing::TestWithParam<RequestCase> {
 protected:
  // Built once and shared by all cases; the tests only read it.
  static inline BuiltAssetTable table = makeTable(kSite);
};

// The body and the type are checked separately because they can come from different names:
// "/missing/thing.js" gets the text of index.html but keeps text/javascript from its own
// extension.
TEST_P(ServeRequest, AnswersWithTheFallbackFileAndTheRequestedPathsType) {
  const RequestCase& c = GetParam();
  AssetProvider provider(table.view());
  const AssetResponse r = serveAssetRequest(provider, c.request, "app://localhost");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(textOf(r.body), kSite.at(c.servedKey));
  EXPECT_EQ(r.contentType, c.contentType);
  EXPECT_EQ(r.allowOrigin, "app://localhost");
}

// For "/docs/" the one trailing slash goes, "/docs" is no key, and "/docs.html" is found.
// "/docs//" keeps a slash, matches nothing and ends at index.html. The query is cut before the
// extension is read, so "/missing/page?file=x.js" is text/html, not a script. PNG bytes give
// image/png even under a .txt name, while a .png name without them falls back to text/html.
INSTANTIATE_TEST_SUITE_P(
    Table, ServeRequest,
    ::testing::Values(
        RequestCase{"/", "/index.html", "text/html"},
        RequestCase{"", "/index.html", "text/html"},
        RequestCase{"/index.html?x=1", "/index.html", "text/html"},
        RequestCase{"/index.html#top", "/index.html", "text/html"},
        RequestCase{"/css/unified-workspace.css?v=2#a", "/css/unified-workspace.css", "text/css"},
        RequestCase{"/core/depthMap.js/", "/core/depthMap.js", "text/javascript"},
        RequestCase{"/help/user-manual", "/help/user-manual.html", "text/html"},
        RequestCase{"/guide", "/guide", "text/html"},            // the exact key before its ".html" form
        RequestCase{"/docs", "/docs.html", "text/html"},         // ".html" before "/index.html"
        RequestCase{"/docs/", "/docs.html", "text/html"},
        RequestCase{"/help/", "/help/index.html", "text/html"},
        RequestCase{"/docs//", "/index.html", "text/html"},      // only one trailing "/" is dropped
        RequestCase{"/missing/thing.js", "/index.html", "text/javascript"},
        RequestCase{"/missing/page?file=x.js", "/index.html", "text/html"},
        RequestCase{"/missing.svg", "/index.html", "image/svg+xml"},
        RequestCase{"/assets/borders/border_001.png", "/assets/borders/border_001.png", "image/png"},
        RequestCase{"/images/looks-like-text.txt", "/images/looks-like-text.txt", "image/png"},
        RequestCase{"/core/not-an-image.png", "/core/not-an-image.png", "text/html"},
        RequestCase{"/data/library-catalog.sample.json", "/data/library-catalog.sample.json", "application/json"},
        RequestCase{"/%63ss/unified-%77orkspace.css", "/css/unified-workspace.css", "text/css"},
        RequestCase{"/index.%68tml", "/index.html", "text/html"},
        RequestCase{"/a%20b.js", "/a b.js", "text/javascript"},
        RequestCase{"/caf%C3%A9.txt", "/caf\xC3\xA9.txt", "text/plain"},
        RequestCase{"/caf%E9.txt", "/index.html", "text/plain"},  // lone Latin-1 byte: not UTF-8
        RequestCase{"//index.html", "/index.html", "text/html"},
        RequestCase{"/100%", "/index.html", "text/html"}));

// index.html is the last fallback, so a table without it is the way to reach the 500 answer. The
// message shows the normalised path: "/nope/?q" loses its query and both outer slashes, and the
// stray byte FF after the euro sign becomes U+FFFD.
TEST(ServeRequestFailure, WithoutIndexHtmlAnswers500WithThePath) {
  BuiltAssetTable table = makeTable({{"/css/a.css", "x"}});
  AssetProvider provider(table.view());
  struct Case {
    const char* request;
    const char* body;
  } cases[] = {{"/", "asset not found: index.html"},
               {"/nope/?q", "asset not found: nope"},
               {"/%E2%82%AC%FF", "asset not found: \xE2\x82\xAC\xEF\xBF\xBD"}};
  for (const auto& c : cases) {
    const AssetResponse r = serveAssetRequest(provider, c.request, "app://localhost");
    EXPECT_EQ(r.status, 500) << c.request;
    EXPECT_EQ(r.contentType, "text/plain") << c.request;
    EXPECT_EQ(r.allowOrigin, "app://localhost") << c.request;
    EXPECT_EQ(textOf(r.body), c.body) << c.request;
  }
  // A missing index.html matters only when the fallbacks get that far; an exact key is still
  // served.
  EXPECT_EQ(textOf(serveAssetRequest(provider, "/css/a.css", "o").body), "x");
}

TEST(ServeRequestHtml, InvalidUtf8InAPageIsReplaced) {
  // The literal is split after \xFF because a hex escape takes every hex digit that follows, and
  // "b" is one.
  BuiltAssetTable table = makeTable({{"/index.html", "<p>a\xFF" "b\xC3</p>"}, {"/raw.txt", "a\xFF"}});
  AssetProvider provider(table.view());
  EXPECT_EQ(textOf(serveAssetRequest(provider, "/", "o").body), "<p>a\xEF\xBF\xBD" "b\xEF\xBF\xBD</p>");
  EXPECT_EQ(textOf(serveAssetRequest(provider, "/raw.txt", "o").body), "a\xFF");  // not a page: bytes as stored
}

// Escapes become bytes first and the UTF-8 check comes after, so %C3%A9 joins into one character.
// An incomplete or non-hex escape stays as written. A cut-off but so far valid sequence such as F0
// 9F 98 gives one replacement character, whereas in E0 80 80 no byte can continue the one before,
// giving three. %2F..%2F comes out as "/../": decoding does not resolve dot segments.
TEST(PercentDecode, DecodesBytesAndReplacesIllFormedUtf8) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"%41%62", "Ab"},
      {"%4", "%4"},
      {"%zz%", "%zz%"},
      {"%C3%A9", "\xC3\xA9"},
      {"%c3%a9", "\xC3\xA9"},
      {"%C3", "\xEF\xBF\xBD"},
      {"%C3x", "\xEF\xBF\xBDx"},
      {"%E0%80%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong: each byte on its own
      {"%ED%A0%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"%F0%9F%98", "\xEF\xBF\xBD"},                          // truncated: one replacement
      {"%F0%9F%98%80", "\xF0\x9F\x98\x80"},
      {"%F5%80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"%2F..%2F", "/../"},
  };
  for (const auto& c : cases) EXPECT_EQ(percentDecodeLossy(c.in), c.out) << c.in;
}

TEST(PathOfUri, KeepsPathQueryAndFragment) {
  EXPECT_EQ(pathOfUri("app://localhost/css/a.css?x#y"), "/css/a.css?x#y");
  EXPECT_EQ(pathOfUri("app://localhost"), "/");
  // With no slash after the host the result starts at "?", not "/"; the next check shows that
  // normalising still leads to index.html.
  EXPECT_EQ(pathOfUri("app://localhost?x"), "?x");
  EXPECT_EQ(normaliseAssetPath(pathOfUri("app://localhost?x")), "index.html");
}

TEST(AssetProvider, CorruptOrMisSizedStreamsCountAsAbsent) {
  BuiltAssetTable table = makeTable(kSite);
  const AssetEntry* target = findAssetEntry(table.view(), "/core/depthMap.js");
  ASSERT_NE(target, nullptr);
  // The entry's position is kept rather than the pointer, since each damaged table below is a
  // separate build; this relies on the same files giving the same order.
  const std::size_t slot = static_cast<std::size_t>(target - table.entries.data());
  AssetProvider provider(table.view());
  // Shows that the entry is readable undamaged, so the failures below come from the damage.
  ASSERT_TRUE(provider.get("/core/depthMap.js"));

  struct Damage {
    const char* what;
    std::function<void(BuiltAssetTable&)> apply;
  } damages[] = {
      {"flipped bytes",
       [&](BuiltAssetTable& t) {
         for (std::uint32_t i = 0; i < t.entries[slot].storedSize; ++i) t.blob[t.entries[slot].offset + i] ^= 0x5A;
       }},
      {"truncated stream", [&](BuiltAssetTable& t) { t.entries[slot].storedSize -= 2; }},
      {"decodes past the recorded size", [&](BuiltAssetTable& t) { t.entries[slot].size -= 1; }},
      {"decodes short of the recorded size", [&](BuiltAssetTable& t) { t.entries[slot].size += 1; }},
  };
  // Each damage gets a fresh table, so they do not add up.
  for (const auto& d : damages) {
    BuiltAssetTable damaged = makeTable(kSite);
    d.apply(damaged);
    AssetProvider broken(damaged.view());
    EXPECT_FALSE(broken.get("/core/depthMap.js")) << d.what;
    // The request goes on down the fallback order instead of answering with garbage.
    EXPECT_EQ(textOf(serveAssetRequest(broken, "/core/depthMap.js", "o").body), kSite.at("/index.html")) << d.what;
    // Damage to one entry must leave the others readable.
    EXPECT_TRUE(broken.get("/index.html")) << d.what;
  }
}

// The 104 names are spread over seven directories by i % 7, giving keys that differ in few
// characters. Comparing e->key as well catches a lookup that lands on some other entry.
TEST(AssetTableBuilder, EveryKeyIsFoundAndOthersAreNot) {
  std::map<std::string, std::string> files;
  for (int i = 0; i < 104; ++i) {
    std::string key = "/dir";
    key.append(std::to_string(i % 7)).append("/file-").append(std::to_string(i)).append(".js");
    files.emplace(std::move(key), std::string(1, 'x'));
  }
  BuiltAssetTable table = makeTable(files);
  EXPECT_EQ(table.displacements.size(), 21u);
  for (const auto& [key, _] : files) {
    const AssetEntry* e = findAssetEntry(table.view(), key);
    ASSERT_NE(e, nullptr) << key;
    EXPECT_EQ(e->key, key);
  }
  // Near misses: a stored key short of its last letter, the first unused number, an empty key and
  // a bare slash. A lookup that trusted its slot without comparing keys would return an entry
  // here.
  for (const char* absent : {"/dir0/file-0.j", "/dir0/file-104.js", "", "/"})
    EXPECT_EQ(findAssetEntry(table.view(), absent), nullptr) << absent;
  // An empty table has no slot to look in and must still answer null.
  EXPECT_EQ(findAssetEntry(makeTable({}).view(), "/index.html"), nullptr);
}

TEST(AssetTableBuilder, ScriptHashIsTheSha256OfTheFile) {
  EXPECT_EQ(tools::sha256Base64(bytesOf("abc")), "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=");
  EXPECT_EQ(tools::sha256Base64(bytesOf("")), "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");
}

// The table compiled into this build holds exactly the interface folder, byte for byte.
TEST(EmbeddedAssetTable, MatchesTheInterfaceFolder) {
  namespace fs = std::filesystem;
  AssetProvider provider(embeddedAssetTable());
  // Counting the files makes the comparison work both ways: the loop finds files missing from the
  // table, and the final count finds entries that have no file.
  std::size_t files = 0;
  for (const auto& item : fs::recursive_directory_iterator(QUILLMERE_WEB_ROOT)) {
    if (!item.is_regular_file()) continue;
    ++files;
    std::string key = fs::relative(item.path(), QUILLMERE_WEB_ROOT).generic_string();
    // Table keys start with "/", which a relative path lacks.
    key.insert(key.begin(), '/');
    std::ifstream in(item.path(), std::ios::binary);
    const std::vector<std::uint8_t> disk{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto served = provider.get(key);
    // Stops the test here on failure, because the next line dereferences `served`.
    ASSERT_TRUE(served) << key << " is missing from the table; rebuild";
    EXPECT_TRUE(*served == disk) << key << " differs from the file; rebuild";
  }
  EXPECT_EQ(provider.table().entries.size(), files);
}

}  // namespace
