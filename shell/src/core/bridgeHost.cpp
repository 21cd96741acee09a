/*
 * Ties the bridge to the host: it prepares the page scripts, describes the three plug-ins and
 * passes calls on. The order matters: start creates the worker pool and the bridge, then each
 * plug-in's setup step registers its commands on that bridge, and only then can invoke reach them.
 * The services are held by reference, so they have to outlive the runtime.
 */
#include "bridgeHost.h"

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "bridgeScripts.h"

namespace quillmere {

std::string renderBridgeTransportScript(std::string_view invokeKey) {
  std::string script = scripts::bridgeTransport;
  const std::string placeholder = "__QUILLMERE_INVOKE_KEY__";
  auto at = script.find(placeholder);
  // Dumping the key as JSON adds the quotes and escapes, so it lands in the script as a complete
  // string literal: abc becomes "abc". Only the first placeholder is replaced.
  if (at != std::string::npos) script.replace(at, placeholder.size(), nlohmann::json(std::string(invokeKey)).dump());
  return script;
}

std::vector<std::string> bridgeGlobalPageScripts() {
  return {scripts::hostApi, scripts::dialogApi, scripts::fsApi, scripts::openerApi};
}

// The worker count is just stored here; the pool is made in start.
BridgeRuntime::BridgeRuntime(DialogService& dialogs, UrlLauncher& launcher, unsigned workers, FileOps& fileOps)
    : dialogs_(dialogs), launcher_(launcher), fileOps_(fileOps), workers_(workers) {}

void BridgeRuntime::start(const std::string& invokeKey, const PermissionTables& tables) {
  pool_ = std::make_unique<WorkerPool>(workers_);
  bridge_ = std::make_unique<Bridge>(invokeKey, tables,
                                     [pool = pool_.get()](BridgeTask task) { pool->post(std::move(task)); });
}

std::vector<std::function<PluginSpec()>> BridgeRuntime::pluginSpecs() {
  // The registering lambdas capture nothing, so they convert to a plain function pointer, and take
  // the runtime as an argument instead. The specs hold this runtime's address and must not be used
  // after it is gone.
  auto setupWith = [this](void (*registerCommands)(BridgeRuntime&)) {
    return [this, registerCommands] {
      if (!bridge_) throw std::logic_error("the bridge starts before the plug-ins are set up");
      registerCommands(*this);
    };
  };
  return {
      [=] {
        return PluginSpec{"dialog", std::string(scripts::dialogPlugin), nullptr, setupWith([](BridgeRuntime& r) {
                            registerDialogCommands(*r.bridge_, r.dialogs_, r.writeScope_);
                          })};
      },
      [=] {
        return PluginSpec{"fs", std::nullopt, nullptr, setupWith([](BridgeRuntime& r) {
                            registerFsCommands(*r.bridge_, r.writeScope_, r.fileOps_);
                          })};
      },
      [=] {
        return PluginSpec{"opener", std::string(scripts::openerPlugin), nullptr,
                          setupWith([](BridgeRuntime& r) { registerOpenerCommands(*r.bridge_, r.launcher_); })};
      },
  };
}

void BridgeRuntime::invoke(InvokeRequest request, BridgeReply reply) const {
  // Before start the error is delivered at once, on the caller's thread.
  if (!bridge_) return reply(BridgeResult::failure("the bridge is not ready"));
  bridge_->invoke(std::move(request), std::move(reply));
}

}  // namespace quillmere
