#include "core/helpPages.h"

#include <algorithm>
#include <cctype>

#include "core/appOrigin.h"
#include "core/assetServing.h"
#include "core/urlScope.h"

namespace quillmere {

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

// The path, query and fragment of an address of the app origin ("scheme://host" then the rest);
// null when the scheme, the authority or the separators are anything else.
std::optional<std::string_view> appOriginRest(std::string_view uri) {
  const std::size_t colon = uri.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  if (!equalsIgnoringCase(uri.substr(0, colon), kAppScheme)) return std::nullopt;
  std::string_view rest = uri.substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  const std::size_t end = std::min(rest.find_first_of("/?#"), rest.size());
  const std::string_view host = kAppOrigin.substr(kAppOrigin.find("//") + 2);
  if (!equalsIgnoringCase(rest.substr(0, end), host)) return std::nullopt;
  return rest.substr(end);
}

// The help page the app scheme would serve at `uri`, in whatever form the address names it.
std::optional<std::string> servedHelpPage(std::string_view uri, const AssetProvider& assets) {
  const std::optional<std::string_view> rest = appOriginRest(uri);
  if (!rest || !rest->starts_with('/')) return std::nullopt;
  for (std::string& key : assetKeyCandidates(normaliseAssetPath(*rest))) {
    if (!findAssetEntry(assets.table(), key)) continue;
    if (key.starts_with("/help/") && key.ends_with(".html")) return std::move(key);
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> helpPageKey(std::string_view uri, const AssetProvider& assets) {
  std::optional<std::string> key = servedHelpPage(uri, assets);
  // Admitted only where the block list applies, and only as the key itself.
  if (!key || !globMatch(kHelpPagesScriptPattern, uri) || !uri.starts_with(kAppOrigin)) return std::nullopt;
  const std::string_view rest = uri.substr(kAppOrigin.size());
  if (rest.substr(0, rest.find_first_of("?#")) != *key) return std::nullopt;
  return key;
}

bool isDisguisedHelpPage(std::string_view uri, const AssetProvider& assets) {
  return servedHelpPage(uri, assets) && !helpPageKey(uri, assets);
}

}  // namespace quillmere
