/*
 * Decides by glob patterns whether an address may be opened: urlScopeAllows tries the deny list
 * before the allow list, so a deny match wins and an empty allow list admits nothing.
 */
#include "core/urlScope.h"

namespace quillmere {

bool globMatch(std::string_view pattern, std::string_view text) {
  // Iterative match with one backtrack point: linear in practice, no recursion depth issue.
  size_t p = 0, t = 0, starP = std::string_view::npos, starT = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      starP = p++;
      starT = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (starP != std::string_view::npos) {
      // On a mismatch the last star takes one more character: "*ab" on "aab" fails at the second
      // "a", restarts there and matches.
      p = starP + 1;
      t = ++starT;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool urlScopeAllows(const UrlScope& scope, std::string_view url) {
  for (const auto& d : scope.deny)
    if (globMatch(d.url, url)) return false;
  for (const auto& a : scope.allow)
    if (globMatch(a.url, url)) return true;
  return false;
}

const UrlScope& openerUrlScope() {
  static const UrlScope scope{{{"mailto:*"}, {"tel:*"}, {"http://*"}, {"https://*"}}, {}};
  return scope;
}

}  // namespace quillmere
