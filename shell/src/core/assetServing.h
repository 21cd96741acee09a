#pragma once
// Answers the web view's requests for interface files from the asset provider.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/assetTable.h"

namespace quillmere {

struct AssetResponse {
  int status = 200;
  std::string contentType;
  std::string allowOrigin;  // value of Access-Control-Allow-Origin
  std::vector<std::uint8_t> body;
};

// Percent-decodes ("%" and two hex digits become that byte; anything else stays as it is),
// then replaces bytes that do not form UTF-8 with U+FFFD.
std::string percentDecodeLossy(std::string_view text);

// The path of a URI below its origin, query and fragment included ("app://localhost/a?b" -> "/a?b").
std::string_view pathOfUri(std::string_view uri);

// The request path as a key candidate: query and fragment cut, one trailing "/" dropped,
// percent-decoded, "index.html" when empty, leading "/" dropped.
std::string normaliseAssetPath(std::string_view requestPath);

// The keys a normalised path is looked up as, in order: "/p", "/p.html", "/p/index.html", "/index.html".
std::array<std::string, 4> assetKeyCandidates(const std::string& path);

// Serves the first present of "/p", "/p.html", "/p/index.html", "/index.html";
// status 500 with "asset not found: p" when none is.
AssetResponse serveAssetRequest(const AssetProvider& provider, std::string_view requestPath,
                                std::string_view windowOrigin);

}  // namespace quillmere
