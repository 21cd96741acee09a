#pragma once
// The bridge's page scripts (shell/src/scripts/*.js), compiled in by the build.
#include <string>
#include <string_view>
#include <vector>

namespace quillmere {

namespace scripts {
extern const char* const bridgeTransport;  // holds the placeholders __QUILLMERE_INVOKE_KEY__ and _URL__
extern const char* const hostApi;
extern const char* const dialogApi;
extern const char* const fsApi;
extern const char* const openerApi;
extern const char* const dialogPlugin;
extern const char* const openerPlugin;
}  // namespace scripts

// The transport script with the key and the bridge's absolute address baked into its closure.
std::string renderBridgeTransportScript(std::string_view invokeKey);

// The global API object, then the dialog, fs and opener additions to it.
std::vector<std::string> bridgeGlobalPageScripts();

}  // namespace quillmere
