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

BridgeRuntime::~BridgeRuntime() { stop(); }

void BridgeRuntime::start(const std::string& invokeKey, std::shared_ptr<const PermissionTables> tables) {
  pool_ = std::make_shared<WorkerPool>(workers_, createThread_);
  bridge_ = std::make_unique<Bridge>(invokeKey, std::move(tables),
                                     [pool = pool_](BridgeTask task) { return pool->post(std::move(task)); });
}

void BridgeRuntime::stop() {
  if (pool_) pool_->stop();
}

std::vector<std::function<PluginSpec()>> BridgeRuntime::pluginSpecs() {
  auto setupWith = [this](void (*registerCommands)(BridgeRuntime&)) {
    return [this, registerCommands] {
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

void BridgeRuntime::invoke(RequestReader read, BridgeReply reply) const {
  if (!bridge_) return reply(BridgeResult::failure("the bridge is not ready"));
  bridge_->invoke(std::move(read), std::move(reply));
}

}  // namespace quillmere
