/*
 * Turns a requested address into a file from the asset provider. The path is first normalised,
 * then tried under four keys in order, and the first one the provider can deliver becomes the
 * response. Since the last key is the start page, an unknown path gets that page, and the error
 * answer is left for when even that cannot be read.
 */
#include "core/assetServing.h"

#include "core/mimeType.h"
#include "core/text.h"

namespace quillmere {

std::string percentDecodeLossy(std::string_view text) { return toValidUtf8(percentDecode(text)); }

std::string_view pathOfUri(std::string_view uri) {
  const std::size_t scheme = uri.find("://");
  if (scheme == std::string_view::npos) return uri;
  const std::size_t start = scheme + 3;
  const std::size_t slash = uri.find_first_of("/?#", start);
  if (slash == std::string_view::npos) return "/";
  return uri.substr(slash);  // "app://host?x" gives "?x": an empty path with a query
}

std::string normaliseAssetPath(std::string_view requestPath) {
  // The cut comes before decoding, so an encoded "%3F" stays part of the file name instead of
  // starting a query.
  std::string_view path = requestPath.substr(0, requestPath.find_first_of("?#"));
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string decoded = percentDecodeLossy(path);
  // Both "/" and "?x" end up empty here and so ask for the start page.
  if (decoded.empty()) return "index.html";
  if (decoded.front() == '/') decoded.erase(0, 1);
  return decoded;
}

std::array<std::string, 4> assetKeyCandidates(const std::string& path) {
  return {"/" + path, "/" + path + ".html", "/" + path + "/index.html", "/index.html"};
}

AssetResponse serveAssetRequest(const AssetProvider& provider, std::string_view requestPath,
                                std::string_view windowOrigin) {
  const std::string path = normaliseAssetPath(requestPath);
  AssetResponse response;
  response.allowOrigin = std::string(windowOrigin);
  for (const std::string& key : assetKeyCandidates(path)) {
    auto bytes = provider.get(key);  // absent, or a stream that does not decode
    if (!bytes) continue;
    if (key.ends_with(".html")) {
      // The repaired text is a separate copy, so assigning it back cannot overwrite bytes still
      // being read. It happens before the content type is chosen, which therefore sees the bytes
      // that are sent.
      const std::string text = toValidUtf8({reinterpret_cast<const char*>(bytes->data()), bytes->size()});
      bytes->assign(text.begin(), text.end());
    }
    response.contentType = std::string(chooseContentType(path, *bytes));
    response.body = std::move(*bytes);
    return response;
  }
  const std::string message = "asset not found: " + path;
  response.status = 500;
  response.contentType = "text/plain";
  response.body.assign(message.begin(), message.end());
  return response;
}

}  // namespace quillmere
