#include "gtk/shellDeps.h"

#include "core/bridgeScripts.h"
#include "gtk/bridgeGtk.h"

namespace quillmere::gtk {

StartupDeps makeShellStartupDeps(std::function<void(GtkHostOptions&)> adjust, std::shared_ptr<DialogService> dialogs,
                                 std::size_t maxBodyBytes) {
  auto native = dialogs ? nullptr : std::make_shared<GtkDialogs>();
  auto runtime =
      std::make_shared<BridgeRuntime>(dialogs ? std::move(dialogs) : native, std::make_shared<GioUrlLauncher>());
  StartupDeps deps;
  deps.bridge = runtime;
  deps.pluginSpecs = runtime->pluginSpecs();
  deps.renderTransportScript = renderBridgeTransportScript;
  deps.makePlatform = [adjust = std::move(adjust), runtime, native, maxBodyBytes] {
    GtkHostOptions options;
    options.bridge = makeBridgeSeam(runtime, native, maxBodyBytes);
    if (adjust) adjust(options);
    return makeGtkPlatform(std::move(options));
  };
  return deps;
}

}  // namespace quillmere::gtk
