#pragma once
// The bridge's page scripts (shell/src/scripts/*.js), compiled in by the build.
namespace quillmere::scripts {

extern const char* const bridgeTransport;  // holds the placeholder __QUILLMERE_INVOKE_KEY__
extern const char* const hostApi;
extern const char* const dialogApi;
extern const char* const fsApi;
extern const char* const openerApi;
extern const char* const dialogPlugin;
extern const char* const openerPlugin;

}  // namespace quillmere::scripts
