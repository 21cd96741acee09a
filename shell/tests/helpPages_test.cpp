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

TEST(HelpPages, OnlyHelpPagesOfTheAppOriginGetAWindow) {
  const AssetProvider assets(kTable.view());
  struct Case {
    const char* uri;
    const char* key;  // null: refused
  } cases[] = {
      {"app://localhost/help/user-manual.html", "/help/user-manual.html"},
      {"app://localhost/help/about.html", "/help/about.html"},
      {"app://localhost/help/user-manual.html#export", "/help/user-manual.html"},
      {"app://localhost/help/about.html?from=menu#top", "/help/about.html"},
      {"app://localhost/help/user-manual", "/help/user-manual.html"},  // served as the manual
      {"app://localhost/help/%75ser-manual.html", "/help/user-manual.html"},
      {"APP://LocalHost/help/about.html", "/help/about.html"},  // scheme and host are not case-sensitive
      // Not a page of the table under /help/.
      {"app://localhost/help/", nullptr},                  // would show the workspace
      {"app://localhost/help", nullptr},
      {"app://localhost/help/missing.html", nullptr},      // likewise
      {"app://localhost/help/images/full-app-overview.png", nullptr},
      {"app://localhost/helpful.html", nullptr},           // a prefix match is not enough
      {"app://localhost/index.html", nullptr},
      {"app://localhost/", nullptr},
      {"app://localhost", nullptr},
      {"app://localhost?/help/about.html", nullptr},
      {"app://localhost#/help/about.html", nullptr},
      {"app://localhost/index.html?/help/about.html", nullptr},
      {"app://localhost/css/unified-workspace.css#/help/about.html", nullptr},
      {"app://localhost/help/../index.html", nullptr},
      {"app://localhost/help/%2e%2e/index.html", nullptr},
      {"app://localhost//help/about.html", nullptr},
      // Not the app origin.
      {"app://other/help/about.html", nullptr},
      {"app://localhost.example.org/help/about.html", nullptr},
      {"app://localhost:8080/help/about.html", nullptr},
      {"app://user@localhost/help/about.html", nullptr},
      {"app://localhost@example.org/help/about.html", nullptr},
      {"app:/help/about.html", nullptr},
      {"app:help/about.html", nullptr},
      {"app:///help/about.html", nullptr},
      {"apps://localhost/help/about.html", nullptr},
      {"http://localhost/help/about.html", nullptr},
      {"https://example.org/help/about.html", nullptr},
      {"file:///help/about.html", nullptr},
      {"about:blank", nullptr},
      {"javascript:location='app://localhost/help/about.html'", nullptr},
      {"/help/about.html", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    const std::optional<std::string> key = helpPageKey(c.uri, assets);
    if (c.key)
      EXPECT_EQ(key, c.key) << c.uri;
    else
      EXPECT_EQ(key, std::nullopt) << c.uri;
  }
}

TEST(HelpPages, ATableWithoutThePageRefusesIt) {
  const tools::BuiltAssetTable workspaceOnly = makeTable({{"/index.html", "workspace"}});
  EXPECT_EQ(helpPageKey("app://localhost/help/user-manual.html", AssetProvider(workspaceOnly.view())), std::nullopt);
  EXPECT_EQ(helpPageKey("app://localhost/help/user-manual.html", AssetProvider()), std::nullopt);
}

}  // namespace
