/*
 * Builds the start-up dependencies around one shared BridgeRuntime, which serves as the bridge,
 * supplies the plug-in specs and is hooked into each GTK host that makePlatform creates.
 */
#include "gtk/shellDeps.h"

#include "core/bridgeScripts.h"
#include "gtk/bridgeGtk.h"

namespace quillmere::gtk {

StartupDeps makeShellStartupDeps(std::function<void(GtkHostOptions&)> adjust, std::shared_ptr<DialogService> dialogs,
                                 std::size_t maxBodyBytes) {
  auto native = dialogs ? nullptr : std::make_shared<GtkDialogs>();
  // With `dialogs` given, `native` stays null and the bridge seam receives that null; otherwise
  // both pointers share one GtkDialogs.
  std::shared_ptr<DialogService> questions = dialogs ? std::move(dialogs) : native;
  auto runtime = std::make_shared<BridgeRuntime>(questions, std::make_shared<GioUrlLauncher>());
  StartupDeps deps;
  deps.bridge = runtime;
  deps.pluginSpecs = runtime->pluginSpecs();
  deps.renderTransportScript = renderBridgeTransportScript;
  deps.makePlatform = [adjust = std::move(adjust), runtime, native, questions, maxBodyBytes] {
    GtkHostOptions options;
    options.bridge = makeBridgeSeam(runtime, native, maxBodyBytes);
    // Closing the window with unsaved work asks through the same confirmation as the page's questions.
    options.confirmLeave = [questions](const std::string& message, std::function<void(bool)> answer) {
      questions->confirm(message, std::move(answer));
    };
    // Runs last, so `adjust` sees the bridge and confirmLeave already set and can replace either.
    if (adjust) adjust(options);
    return makeGtkPlatform(std::move(options));
  };
  return deps;
}

}  // namespace quillmere::gtk
