#include "shellDeps.h"

#include "bridgeGtk.h"

namespace quillmere::gtk {

StartupDeps makeShellStartupDeps(std::function<void(GtkHostOptions&)> adjust, std::shared_ptr<DialogService> dialogs) {
  StartupDeps deps;
  auto bridge = std::make_shared<GtkBridge>(std::move(dialogs));
  deps.pluginSpecs = bridge->pluginSpecs();
  deps.renderTransportScript = [](std::string_view key) { return renderBridgeTransportScript(key); };
  deps.buildContext = [contributions = bridge->contextContributions()](AssetProvider assets) {
    return buildHostContext(assets, contributions);
  };
  deps.makePlatform = [adjust, bridge] {
    GtkHostOptions options;
    options.bridge = bridge->seam();
    if (adjust) adjust(options);
    return makeGtkPlatform(std::move(options));
  };
  return deps;
}

}  // namespace quillmere::gtk
