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
