#pragma once
// The bridge as the host sees it: page scripts, plug-ins, the permission authority and the
// runtime that routes calls once start-up has drawn the key and built the context.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bridge.h"
#include "bridgeServices.h"
#include "bridgeWorkers.h"
#include "pluginRegistry.h"

namespace quillmere {

// Names the page scripts and the native side agree on.
inline constexpr const char* BRIDGE_MESSAGE_HANDLER = "quillmereBridge";
inline constexpr std::string_view BRIDGE_ROUTE = "/__quillmere/invoke";
inline constexpr const char* BRIDGE_KEY_HEADER = "x-quillmere-invoke-key";
inline constexpr const char* BRIDGE_COMMAND_HEADER = "x-quillmere-invoke-command";

// The transport script with the key baked into its closure.
std::string renderBridgeTransportScript(std::string_view invokeKey);

// The global API object, then the dialog, fs and opener additions to it.
std::vector<std::string> bridgeGlobalPageScripts();

class BridgeRuntime {
 public:
  BridgeRuntime(DialogService& dialogs, UrlLauncher& launcher, unsigned workers = 4,
                FileOps& fileOps = systemFileOps());

  // Called once the host has its builder and context, before the plug-ins are set up.
  void start(const std::string& invokeKey, const PermissionTables& tables);

  // "dialog" (with its page script), "fs", "opener" (with its page script), in that order;
  // each setup step registers that plug-in's commands with the started bridge.
  std::vector<std::function<PluginSpec()>> pluginSpecs();

  // Replies once, from a worker thread or (for refusals) from the caller's thread.
  void invoke(InvokeRequest request, BridgeReply reply) const;

  WriteScope& writeScope() { return writeScope_; }

 private:
  DialogService& dialogs_;
  UrlLauncher& launcher_;
  FileOps& fileOps_;
  WriteScope writeScope_;
  std::unique_ptr<WorkerPool> pool_;
  std::unique_ptr<Bridge> bridge_;
  unsigned workers_;
};

}  // namespace quillmere
