#include "appOrigin.h"

namespace quillmere {

bool isAppPageUri(std::string_view uri) {
  if (uri == "about:blank" || uri == "about:srcdoc") return true;
  if (!uri.starts_with(kAppOrigin)) return false;
  const std::string_view rest = uri.substr(kAppOrigin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

}  // namespace quillmere
