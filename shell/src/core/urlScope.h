#pragma once
// Scope checks for addresses handed to the system's URL handler.
#include <string>
#include <string_view>
#include <vector>

namespace quillmere {

struct UrlPattern {
  std::string url;  // glob over the whole address; "*" is any run of characters
};

struct UrlScope {
  std::vector<UrlPattern> allow;
  std::vector<UrlPattern> deny;
};

// Matches the whole text, "*" standing for any run of characters (none included).
bool globMatch(std::string_view pattern, std::string_view text);

// Allowed when no deny pattern and at least one allow pattern matches the whole address.
bool urlScopeAllows(const UrlScope& scope, std::string_view url);

// "mailto:*", "tel:*", "http://*", "https://*", in that order.
const UrlScope& openerUrlScope();

}  // namespace quillmere
