#include "core/bridgeScripts.h"

#include <nlohmann/json.hpp>

namespace quillmere {

std::string renderBridgeTransportScript(std::string_view invokeKey) {
  std::string script = scripts::bridgeTransport;
  const std::string placeholder = "__QUILLMERE_INVOKE_KEY__";
  if (auto at = script.find(placeholder); at != std::string::npos)
    script.replace(at, placeholder.size(), nlohmann::json(std::string(invokeKey)).dump());
  return script;
}

std::vector<std::string> bridgeGlobalPageScripts() {
  return {scripts::hostApi, scripts::dialogApi, scripts::fsApi, scripts::openerApi};
}

}  // namespace quillmere
