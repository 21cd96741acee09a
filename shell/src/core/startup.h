#pragma once
// The shell's start-up: builder, plug-ins, the context thread, the host, the event loop.
#include <pthread.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/assetTable.h"
#include "core/bridgeRuntime.h"
#include "core/hostContext.h"
#include "core/pluginRegistry.h"

namespace quillmere {

inline constexpr std::size_t kContextThreadStackBytes = 8u * 1024u * 1024u;
inline constexpr std::string_view kContextThreadName = "generated host context creation";
inline constexpr std::string_view kContextPanicLine = "the generated Host `Context` panicked during creation";
inline constexpr std::string_view kFixedRuntimeVariable = "WEBVIEW2_BROWSER_EXECUTABLE_FOLDER";

// A start-up failure; its text is what reaches standard error.
struct StartupFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// What the run routine builds before the context exists. The per-run key stays here for the
// life of the process; the bridge reads it from the builder.
struct HostBuilder {
  std::string invokeKey;        // 20 Z85 characters, drawn per run, never written anywhere
  std::string transportScript;  // the bridge transport with the key baked in
  PluginRegistry plugins;
};

// The toolkit side of the host. Every step may throw; run reports it as a host failure.
class HostPlatform {
 public:
  virtual ~HostPlatform() = default;
  virtual void createEventLoop(const HostBuilder& builder, const HostContext& context) = 0;
  virtual void registerBuiltinCommands() = 0;
  virtual void createWindow(const WindowSettings& window) = 0;
  // Returns the loop's exit code once the last window has closed.
  virtual int runEventLoop() = 0;
};

struct StartupDeps {
  std::function<std::string(std::string_view key)> renderTransportScript;
  std::vector<std::function<PluginSpec()>> pluginSpecs;  // in registration order
  std::function<AssetTable()> assetTable = embeddedAssetTable;
  std::function<HostContext(AssetProvider)> buildContext = buildHostContext;
  std::function<std::unique_ptr<HostPlatform>()> makePlatform;
  ThreadCreator createThread = pthread_create;
  // Started with the key and the context's tables before the plug-ins are set up; stopped, and
  // drained, as `run` leaves, before the platform and the context go.
  std::shared_ptr<BridgeRuntime> bridge;
};

// Draws the key and renders the transport script (step 1).
HostBuilder createHostBuilder(const StartupDeps& deps);

// Builds the context on its own 8 MiB thread and waits for it. A failure inside the build
// writes the panic line and ends the process with 101 at once.
HostContext buildContextOnThread(const StartupDeps& deps, AssetProvider assets);

// Sets the fixed-runtime variable only when the configuration asks for that form.
void applyInstallMode(const BundleSettings& bundle, const std::function<std::string()>& resourceFolder);

// The whole sequence; returns the event loop's exit code. Throws StartupFailure.
int run(const StartupDeps& deps);

// The run time's start routine: the body's exit code, or 101 when a failure escapes it
// (its text goes to standard error).
int startRoutine(const std::function<int()>& body);

}  // namespace quillmere
