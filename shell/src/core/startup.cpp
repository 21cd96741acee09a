/*
 * Brings the host up and runs it until its event loop ends. run draws the bridge key, collects
 * plug-ins, builds the context on a separate thread with a larger stack, then creates the event
 * loop, starts the bridge and opens windows. Failures travel as exceptions to startRoutine, which
 * turns them into an exit code; a failed context build ends the process directly.
 */
#include "core/startup.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <variant>

#include "core/invokeKey.h"

namespace quillmere {

namespace {

// Shared by the starting thread and the context thread without a lock: the starter fills it before
// the thread exists and reads it only after the join.
struct ContextJob {
  const StartupDeps* deps;
  std::optional<AssetProvider> assets;
  std::optional<HostContext> result;
  bool failed = false;
};

void* contextThreadMain(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  // Linux keeps at most 15 characters of a thread name.
  const std::string shortName(kContextThreadName.substr(0, 14));
  pthread_setname_np(pthread_self(), shortName.c_str());
  // An exception leaving a thread's entry function would terminate the process, so it is reduced
  // to a flag.
  try {
    job->result.emplace(job->deps->buildContext(std::move(*job->assets)));
  } catch (...) {
    job->failed = true;
  }
  return nullptr;
}

// Releases the attributes on every way out, including the StartupFailure thrown when no thread
// could be created.
struct AttrGuard {
  pthread_attr_t attr;
  AttrGuard() { pthread_attr_init(&attr); }
  ~AttrGuard() { pthread_attr_destroy(&attr); }
};

// Stops the bridge when `run` leaves, normally or by a failure. Declared after the context and
// the platform, it runs before either is destroyed: no call outlives what it reads.
struct StopBridgeOnExit {
  BridgeRuntime* bridge;
  ~StopBridgeOnExit() {
    if (bridge) bridge->stop();
  }
};

}  // namespace

HostBuilder createHostBuilder(const StartupDeps& deps) {
  HostBuilder builder;
  // The key comes first because the transport script is rendered from it.
  builder.invokeKey = drawInvokeKey();
  if (deps.renderTransportScript) builder.transportScript = deps.renderTransportScript(builder.invokeKey);
  return builder;
}

HostContext buildContextOnThread(const StartupDeps& deps, AssetProvider assets) {
  ContextJob job{&deps, std::move(assets), std::nullopt};
  AttrGuard guard;
  int rc = pthread_attr_setstacksize(&guard.attr, kContextThreadStackBytes);
  pthread_t thread{};
  // pthread functions return the error code instead of setting errno, so rc is what strerror gets.
  if (rc == 0) rc = deps.createThread(&thread, &guard.attr, &contextThreadMain, &job);
  if (rc != 0)
    throw StartupFailure(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  // The job lives on this stack frame, so the thread must finish before the function may leave.
  pthread_join(thread, nullptr);
  if (job.failed || !job.result) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(kContextPanicLine.size()), kContextPanicLine.data());
    std::fflush(stderr);
    // _Exit skips destructors and exit handlers, and stdio is not flushed by it for certain, hence
    // the flush above.
    std::_Exit(101);
  }
  return std::move(*job.result);
}

void applyInstallMode(const BundleSettings& bundle, const std::function<std::string()>& resourceFolder) {
  // For the other modes the resource folder is not even looked up.
  if (bundle.installMode != InstallMode::FixedRuntime) return;
  const std::string folder = (std::filesystem::path(resourceFolder()) / bundle.fixedRuntimePath).string();
  // The final 1 replaces a value already in the environment.
  setenv(std::string(kFixedRuntimeVariable).c_str(), folder.c_str(), 1);
}

int run(const StartupDeps& deps) {
  HostBuilder builder = createHostBuilder(deps);

  for (const auto& makeSpec : deps.pluginSpecs) {
    std::variant<Plugin, std::string> built;
    try {
      built = buildPlugin(makeSpec());
    } catch (const std::exception& e) {
      // A factory that throws is treated like an invalid spec, so both reach the same
      // StartupFailure.
      built = std::string(e.what());
    }
    if (auto* error = std::get_if<std::string>(&built)) throw StartupFailure("valid plugin: " + *error);
    builder.plugins.add(std::get<Plugin>(std::move(built)));
  }

  AssetProvider assets(deps.assetTable());
  HostContext context = buildContextOnThread(deps, assets);

  std::unique_ptr<HostPlatform> platform;
  // In place before the bridge starts, so stop is also called when createEventLoop throws and
  // start never ran.
  StopBridgeOnExit stopBridge{deps.bridge.get()};
  try {
    applyInstallMode(context.bundle, [] {
      return std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
    });
    platform = deps.makePlatform();
    platform->createEventLoop(builder, context);
    // The bridge gets the same key the transport script was rendered with. It starts before the
    // built-in commands and plug-in setup steps register with it, and windows come last so that
    // pages find those commands in place.
    if (deps.bridge) deps.bridge->start(builder.invokeKey, context.permissions);
    platform->registerBuiltinCommands();
    for (const Plugin& plugin : builder.plugins.plugins())
      if (plugin.setup) plugin.setup();
    for (const WindowSettings& window : context.windows)
      if (window.create) platform->createWindow(window);
  } catch (const std::exception& e) {
    throw StartupFailure(std::string("error while running host application: ") + e.what());
  }
  // Outside the try block, so an exception from the loop keeps its own text.
  return platform->runEventLoop();
}

int startRoutine(const std::function<int()>& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "start-up failed\n");
  }
  std::fflush(stderr);
  // The same exit code as a failed context build.
  return 101;
}

}  // namespace quillmere
