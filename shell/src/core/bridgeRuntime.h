#pragma once
// The bridge as the host runs it: the plug-ins' commands over the shell's services, on a pool of
// workers that start once the key is drawn and the context built, and stop before either goes.
#include <functional>
#include <cstddef>
#include <memory>
#include <optional>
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

// The largest body a call may send: above the largest file the interface can save, which is a
// project. A composed field holds at most 2^26 pixels in at most 16384 rows (the map limit, the
// margin included), so a 16-bit export is at most 2 * 2^26 + 16384 bytes of rows, about 134 MB
// once deflate's stored blocks and the PNG chunks are added. A project is a stored ZIP of its JSON
// (which the reader takes up to 16 MiB), the base map as an 8-bit PNG (about 67 MB at most) and
// one RGBA PNG per asset record, whose images hold 2^26 pixels together: 4 bytes a pixel and a
// filter byte a row, at most 5 * 2^26 bytes even for stamps one pixel wide, about 336 MB, and
// some 13 MB of headers for the 65535 entries a container holds. That is about 433 MB (413 MiB).
inline constexpr std::size_t kMaxInvokeBodyBytes = std::size_t{512} << 20;

// "invoke body is larger than 512 MiB": the text a call over `limit` gets.
std::string invokeBodyTooLargeError(std::size_t limit);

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

  // Bridge::refusal of the started bridge; before start, every call is refused.
  std::optional<std::string> refusal(std::string_view invokeKey, std::string_view command,
                                     const CallSite& site) const;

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
