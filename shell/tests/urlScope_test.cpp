/*
 * Tests the URL allow and deny check and the glob matcher with tables of inputs and expected
 * answers.
 */
#include "core/urlScope.h"

#include <gtest/gtest.h>

using namespace quillmere;

TEST(UrlScope, OpenerScopeAdmitsOnlyWebMailAndPhoneAddresses) {
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://example.com/manual.html", true},
      {"http://127.0.0.1:8080/x?y#z", true},
      {"mailto:someone@example.com", true},
      {"tel:+441234567", true},
      {"https://", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"data:text/html,<b>x</b>", false},
      {"example.com", false},
      {"", false},
      {"http:example.com", false},      // the pattern wants "http://"
      {" https://example.com", false},  // the whole string must match, not a part
      {"xhttps://example.com", false},
      {"HTTPS://example.com", false},  // patterns are case-sensitive
      {"ftp://example.com/https://", false},
  };
  for (const auto& c : cases) EXPECT_EQ(urlScopeAllows(openerUrlScope(), c.url), c.allowed) << c.url;
}

// The first list allows and the second denies. The address on bad.example matches both and is
// refused, and an empty scope admits nothing.
TEST(UrlScope, DenyListWinsOverAllowList) {
  UrlScope scope{{{"https://*"}}, {{"https://bad.example/*"}}};
  EXPECT_TRUE(urlScopeAllows(scope, "https://good.example/a"));
  EXPECT_FALSE(urlScopeAllows(scope, "https://bad.example/a"));
  EXPECT_FALSE(urlScopeAllows(UrlScope{}, "https://good.example/a"));
}

// For "a*bc" on "abcbc", stopping the star at the first "bc" leaves text over, so the matcher has
// to go back and let the star take "bc" before the final "bc" can match.
TEST(UrlScope, GlobMatchesWholeTextWithBacktracking) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"main", "main", true},  {"main", "main2", false},   {"main", "xmain", false},
      {"*", "", true},         {"a*b*c", "axxbyyc", true}, {"a*b*c", "axxbyyca", false},
      {"a*bc", "abcbc", true}, {"*.*", "noDot", false},    {"m*n", "mn", true},
  };
  for (const auto& c : cases) EXPECT_EQ(globMatch(c.pattern, c.text), c.match) << c.pattern << " / " << c.text;
}
