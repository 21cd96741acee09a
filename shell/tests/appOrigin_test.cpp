/*
 * Checks the two decisions that rest on the app's origin: whether an address counts as an app
 * page, and which origin a request is taken to come from. Both tests walk a table of cases and
 * print the failing input.
 */
#include "core/appOrigin.h"

#include <gtest/gtest.h>

using namespace quillmere;

TEST(AppOrigin, OnlyPagesOfTheAppOriginMayReplaceTheWorkspace) {
  struct Case {
    const char* uri;
    bool allowed;
  } cases[] = {
      {"app://localhost/index.html", true},
      {"app://localhost/", true},
      {"app://localhost", true},
      {"app://localhost/help/user-manual.html#x", true},
      {"app://localhost?x", true},
      {"about:blank", true},
      {"file:///home/user/depth.png", false},
      {"https://example.org/", false},
      {"http://localhost/index.html", false},
      {"app://localhost.example.org/", false},
      {"app://localhost@example.org/", false},
      {"app://localhost:8080/", false},
      {"app://other/", false},
      {"data:text/html,hi", false},
      {"about:config", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isAppPageUri(c.uri), c.allowed) << c.uri;
}

// Only the app origin itself counts; WebKit sends no Origin for a same-origin request.
TEST(AppOrigin, TheSenderIsTheOriginHeaderElseTheReferersOrigin) {
  using O = std::optional<std::string_view>;
  struct Case {
    // nullopt means the header is absent; a present Origin decides alone, so "null" beside an app
    // Referer is still no app page.
    O origin, referer;
    bool appPage;
  } cases[] = {
      {std::nullopt, "app://localhost/index.html", true},
      {std::nullopt, "app://localhost/help/user-manual.html?x#y", true},
      {"app://localhost", "app://localhost/index.html", true},
      {"null", "about:srcdoc", false},  // a sandboxed frame
      {"null", "app://localhost/index.html", false},
      {"https://example.org", "https://example.org/a", false},
      {std::nullopt, "about:blank", false},
      {std::nullopt, "about:srcdoc", false},
      {std::nullopt, "app://localhost.example.org/", false},
      {std::nullopt, "app://localhost:8080/", false},
      {std::nullopt, std::nullopt, false},
      {"", std::nullopt, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(senderOrigin(c.origin, c.referer) == kAppOrigin, c.appPage)
        << c.origin.value_or("(none)") << " / " << c.referer.value_or("(none)");
}
