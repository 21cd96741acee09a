#pragma once
// The bridge as the host runs it: the plug-ins' commands over the shell's services, on a pool of
// workers that start once the key is drawn and the context built, and stop before either goes.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/bridge.h"
#include "core/bridgeServices.h"
#include "core/bridgeWorkers.h"
#include "core/pluginRegistry.h"

namespace quillmere {

// What the transport script and the native side agree on. A call is a POST to the route;
// the command travels percent-encoded, the body as JSON text or as the bytes themselves.
inline constexpr std::string_view kBridgeRoute = "/__quillmere/invoke";
inline constexpr std::string_view kBridgeKeyHeader = "x-quillmere-invoke-key";
inline constexpr std::string_view kBridgeCommandHeader = "x-quillmere-invoke-command";
inline constexpr std::string_view kBridgeBodyHeader = "x-quillmere-invoke-body";  // "json" or "bytes"

class BridgeRuntime {
 public:
  BridgeRuntime(std::shared_ptr<DialogService> dialogs, std::shared_ptr<UrlLauncher> launcher, unsigned workers = 4,
                ThreadCreator createThread = pthread_create);
  ~BridgeRuntime();  // stop()
  BridgeRuntime(const BridgeRuntime&) = delete;
  BridgeRuntime& operator=(const BridgeRuntime&) = delete;

  // Starts the workers; called once, before the plug-ins are set up.
  void start(const std::string& invokeKey, std::shared_ptr<const PermissionTables> tables);

  // Refuses new calls, lets the calls on the workers finish and reply, and joins the workers.
  void stop();

  // "dialog" (with its page script), "fs", "opener" (with its page script), in that order;
  // each setup step registers that plug-in's commands with the started bridge.
  std::vector<std::function<PluginSpec()>> pluginSpecs();

  // Replies once, from a worker; before start and after stop with an error.
  void invoke(RequestReader read, BridgeReply reply) const;

 private:
  std::shared_ptr<DialogService> dialogs_;
  std::shared_ptr<UrlLauncher> launcher_;
  std::shared_ptr<WriteScope> writeScope_ = std::make_shared<WriteScope>();
  unsigned workers_;
  ThreadCreator createThread_;
  std::shared_ptr<WorkerPool> pool_;  // after the services: it stops, and drains, before they go
  std::unique_ptr<Bridge> bridge_;
};

}  // namespace quillmere
