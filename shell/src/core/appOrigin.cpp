/*
 * Tells the application's own pages from other addresses and works out a request's origin, by
 * comparing text exactly as given, with no decoding or case folding.
 */
#include "core/appOrigin.h"

namespace quillmere {

bool isAppPageUri(std::string_view uri) {
  if (uri == "about:blank" || uri == "about:srcdoc") return true;
  if (!uri.starts_with(kAppOrigin)) return false;
  const std::string_view rest = uri.substr(kAppOrigin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

std::string_view senderOrigin(std::optional<std::string_view> origin, std::optional<std::string_view> referer) {
  if (origin) return *origin;
  if (!referer) return {};
  const std::size_t scheme = referer->find("://");
  if (scheme == std::string_view::npos) return {};
  // The search starts past "://", whose slashes would otherwise end the origin early; the result
  // is a view into the caller's text.
  return referer->substr(0, referer->find_first_of("/?#", scheme + 3));
}

}  // namespace quillmere
