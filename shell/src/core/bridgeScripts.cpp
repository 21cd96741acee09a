/*
 * Prepares page scripts for the bridge: the transport script has its key and address filled in at
 * run time, while the API scripts are returned unchanged.
 */
#include "core/bridgeScripts.h"

#include <nlohmann/json.hpp>

#include "core/appOrigin.h"
#include "core/bridgeRuntime.h"

namespace quillmere {

namespace {

// dump() adds the quotes and escapes, so a"b goes in as "a\"b". One occurrence is replaced; an
// absent placeholder leaves the script unchanged.
void fill(std::string& script, std::string_view placeholder, std::string_view value) {
  if (auto at = script.find(placeholder); at != std::string::npos)
    script.replace(at, placeholder.size(), nlohmann::json(std::string(value)).dump());
}

}  // namespace

std::string renderBridgeTransportScript(std::string_view invokeKey) {
  std::string script = scripts::bridgeTransport;
  fill(script, "__QUILLMERE_INVOKE_KEY__", invokeKey);
  fill(script, "__QUILLMERE_INVOKE_URL__", std::string(kAppOrigin) + std::string(kBridgeRoute));
  return script;
}

std::vector<std::string> bridgeGlobalPageScripts() {
  return {scripts::hostApi, scripts::dialogApi, scripts::fsApi, scripts::openerApi};
}

}  // namespace quillmere
