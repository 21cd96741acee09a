#include "assetServing.h"

#include <array>

#include "mimeType.h"

namespace quillmere {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the well-formed sequence at s[i], or the length of its maximal ill-formed prefix negated.
int utf8Sequence(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  int need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  int k = 1;
  for (; k <= need; ++k) {
    if (i + k >= s.size()) return -k;
    const auto b = static_cast<unsigned char>(s[i + k]);
    const unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
    if (b < min || b > max) return -k;
  }
  return need + 1;
}

}  // namespace

std::string toValidUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const int n = utf8Sequence(bytes, i);
    if (n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out.append(kReplacement);
      i += -n;
    }
  }
  return out;
}

std::string percentDecodeLossy(std::string_view text) {
  std::string raw;
  raw.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        raw.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    raw.push_back(text[i]);
  }
  return toValidUtf8(raw);
}

std::string_view pathOfUri(std::string_view uri) {
  const std::size_t scheme = uri.find("://");
  if (scheme == std::string_view::npos) return uri;
  const std::size_t start = scheme + 3;
  const std::size_t slash = uri.find_first_of("/?#", start);
  if (slash == std::string_view::npos) return "/";
  return uri.substr(slash);  // "app://host?x" gives "?x": an empty path with a query
}

std::string normaliseAssetPath(std::string_view requestPath) {
  std::string_view path = requestPath.substr(0, requestPath.find_first_of("?#"));
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string decoded = percentDecodeLossy(path);
  if (decoded.empty()) return "index.html";
  if (decoded.front() == '/') decoded.erase(0, 1);
  return decoded;
}

AssetResponse serveAssetRequest(const AssetProvider& provider, std::string_view requestPath,
                                std::string_view windowOrigin) {
  const std::string path = normaliseAssetPath(requestPath);
  const std::array<std::string, 4> candidates = {"/" + path, "/" + path + ".html", "/" + path + "/index.html",
                                                 "/index.html"};
  AssetResponse response;
  response.allowOrigin = std::string(windowOrigin);
  for (const std::string& key : candidates) {
    auto bytes = provider.get(key);  // absent, or a stream that does not decode
    if (!bytes) continue;
    if (key.ends_with(".html")) {
      const std::string text =
          toValidUtf8({reinterpret_cast<const char*>(bytes->data()), bytes->size()});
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
