#include "core/helpPages.h"

#include <gtest/gtest.h>

#include <map>

#include "tools/assetTableBuilder.h"

using namespace quillmere;

namespace {

tools::BuiltAssetTable makeTable(const std::map<std::string, std::string>& files) {
  std::vector<tools::SourceFile> sources;
  for (const auto& [key, text] : files) sources.push_back({key, {text.begin(), text.end()}});
  return tools::buildAssetTable(tools::compressAll(sources), {});
}

// As the real table: no "/help/index.html", so "/help/" falls back to the workspace page.
const tools::BuiltAssetTable kTable = makeTable({
    {"/index.html", "workspace"},
    {"/help/user-manual.html", "manual"},
    {"/help/about.html", "about"},
    {"/help/images/full-app-overview.png", "png"},
    {"/helpful.html", "not under /help/"},
    {"/css/unified-workspace.css", "css"},
});

// A help window opens only for a help page's own address, the one form the bridge scripts' block
// list is sure to match; the main view refuses every other form that would show a help page.
TEST(HelpPages, OnlyTheOwnAddressOfAHelpPageGetsAWindow) {
  const AssetProvider assets(kTable.view());
  struct Case {
    const char* uri;
    const char* key;  // null: refused
    bool disguised;   // a help page at an address the block list may miss
  } cases[] = {
      {"app://localhost/help/user-manual.html", "/help/user-manual.html", false},
      {"app://localhost/help/about.html", "/help/about.html", false},
      {"app://localhost/help/user-manual.html#export", "/help/user-manual.html", false},
      {"app://localhost/help/about.html?from=menu#top", "/help/about.html", false},
      // Served as a help page, but not by its own address.
      {"app://localhost/%68elp/about.html", nullptr, true},
      {"app://localhost/help/%75ser-manual.html", nullptr, true},
      {"app://localhost/help%2Fabout.html", nullptr, true},
      {"app://localhost/help/user-manual", nullptr, true},
      {"app://localhost/help/about.html/", nullptr, true},
      {"APP://LocalHost/help/about.html", nullptr, true},
      // Not a page of the table under /help/.
      {"app://localhost/help/", nullptr, false},  // would show the workspace
      {"app://localhost/help", nullptr, false},
      {"app://localhost/help/missing.html", nullptr, false},  // likewise
      {"app://localhost/help/images/full-app-overview.png", nullptr, false},
      {"app://localhost/helpful.html", nullptr, false},  // a prefix match is not enough
      {"app://localhost/index.html", nullptr, false},
      {"app://localhost/", nullptr, false},
      {"app://localhost", nullptr, false},
      {"app://localhost?/help/about.html", nullptr, false},
      {"app://localhost#/help/about.html", nullptr, false},
      {"app://localhost/index.html?/help/about.html", nullptr, false},
      {"app://localhost/css/unified-workspace.css#/help/about.html", nullptr, false},
      {"app://localhost/help/../index.html", nullptr, false},
      {"app://localhost/help/%2e%2e/index.html", nullptr, false},
      {"app://localhost//help/about.html", nullptr, false},
      // Not the app origin.
      {"app://other/help/about.html", nullptr, false},
      {"app://localhost.example.org/help/about.html", nullptr, false},
      {"app://localhost:8080/help/about.html", nullptr, false},
      {"app://user@localhost/help/about.html", nullptr, false},
      {"app://localhost@example.org/help/about.html", nullptr, false},
      {"app:/help/about.html", nullptr, false},
      {"app:help/about.html", nullptr, false},
      {"app:///help/about.html", nullptr, false},
      {"apps://localhost/help/about.html", nullptr, false},
      {"http://localhost/help/about.html", nullptr, false},
      {"https://example.org/help/about.html", nullptr, false},
      {"file:///help/about.html", nullptr, false},
      {"about:blank", nullptr, false},
      {"javascript:location='app://localhost/help/about.html'", nullptr, false},
      {"/help/about.html", nullptr, false},
      {"", nullptr, false},
  };
  for (const auto& c : cases) {
    const std::optional<std::string> key = helpPageKey(c.uri, assets);
    if (c.key)
      EXPECT_EQ(key, c.key) << c.uri;
    else
      EXPECT_EQ(key, std::nullopt) << c.uri;
    EXPECT_EQ(isDisguisedHelpPage(c.uri, assets), c.disguised) << c.uri;
  }
}

TEST(HelpPages, ATableWithoutThePageRefusesIt) {
  const tools::BuiltAssetTable workspaceOnly = makeTable({{"/index.html", "workspace"}});
  EXPECT_EQ(helpPageKey("app://localhost/help/user-manual.html", AssetProvider(workspaceOnly.view())), std::nullopt);
  EXPECT_EQ(helpPageKey("app://localhost/help/user-manual.html", AssetProvider()), std::nullopt);
}

}  // namespace
