/*
 * Owns the worker pool and the bridge, and puts the plug-ins' commands on them. Calls are refused
 * until start has run; after that refusal and invoke simply forward to the bridge. Setup steps
 * from pluginSpecs need the started bridge, and stop ends the work by stopping the pool while the
 * bridge object stays in place, so later calls still find something to answer them.
 */
#include "core/bridgeRuntime.h"

#include <stdexcept>

#include "core/bridgeScripts.h"

namespace quillmere {

BridgeRuntime::BridgeRuntime(std::shared_ptr<DialogService> dialogs, std::shared_ptr<UrlLauncher> launcher,
                             unsigned workers, ThreadCreator createThread)
    : dialogs_(std::move(dialogs)),
      launcher_(std::move(launcher)),
      workers_(workers),
      createThread_(std::move(createThread)) {}

// Queued tasks point at the bridge, which is destroyed before the pool as the last member
// declared, so the workers have to be finished before any member goes. After an explicit stop()
// the pool's stop runs a second time here.
BridgeRuntime::~BridgeRuntime() { stop(); }

void BridgeRuntime::start(const std::string& invokeKey, std::shared_ptr<const PermissionTables> tables) {
  pool_ = std::make_shared<WorkerPool>(workers_, createThread_);
  // The runner shares ownership of the pool, and commands receive copies of it, so a copy kept by
  // a command still has a pool to post to. Its result tells the bridge whether the task was taken.
  bridge_ = std::make_unique<Bridge>(invokeKey, std::move(tables),
                                     [pool = pool_](BridgeTask task) { return pool->post(std::move(task)); });
}

void BridgeRuntime::stop() {
  if (pool_) pool_->stop();
}

std::vector<std::function<PluginSpec()>> BridgeRuntime::pluginSpecs() {
  auto setupWith = [this](void (*registerCommands)(BridgeRuntime&)) {
    return [this, registerCommands] {
      // The registering functions dereference bridge_, so a setup step run too early throws here
      // instead of using a null pointer.
      if (!bridge_) throw std::logic_error("the bridge starts before the plug-ins are set up");
      registerCommands(*this);
    };
  };
  return {
      [=] {
        return PluginSpec{"dialog", std::string(scripts::dialogPlugin), setupWith([](BridgeRuntime& r) {
                            registerDialogCommands(*r.bridge_, r.dialogs_, r.writeScope_);
                          })};
      },
      [=] {
        return PluginSpec{"fs", std::nullopt,
                          setupWith([](BridgeRuntime& r) { registerFsCommands(*r.bridge_, r.writeScope_); })};
      },
      [=] {
        return PluginSpec{"opener", std::string(scripts::openerPlugin),
                          setupWith([](BridgeRuntime& r) { registerOpenerCommands(*r.bridge_, r.launcher_); })};
      },
  };
}

namespace {
constexpr std::string_view kNotReadyError = "the bridge is not ready";
}

std::string invokeBodyTooLargeError(std::size_t limit) {
  constexpr std::size_t MiB = std::size_t{1} << 20;
  // Only whole multiples are shown in MiB: 512 << 20 gives "512 MiB", while one byte more than 1
  // MiB gives "1048577 bytes".
  const std::string size = limit % MiB == 0 ? std::to_string(limit / MiB) + " MiB" : std::to_string(limit) + " bytes";
  return "invoke body is larger than " + size;
}

void BridgeRuntime::invoke(RequestReader read, BridgeReply reply) const {
  if (!bridge_) return reply(BridgeResult::failure(std::string(kNotReadyError)));
  bridge_->invoke(std::move(read), std::move(reply));
}

std::optional<std::string> BridgeRuntime::refusal(std::string_view invokeKey, std::string_view command,
                                                  const CallSite& site) const {
  if (!bridge_) return std::string(kNotReadyError);
  return bridge_->refusal(invokeKey, command, site);
}

}  // namespace quillmere
