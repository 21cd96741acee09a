#pragma once
// The bridge on GTK / WebKitGTK: native dialogs, the GIO opener, and the seam that carries
// page calls (script messages and byte-body POSTs) to the bridge runtime and replies back.
#include <memory>

#include "core/bridgeHost.h"
#include "gtkHost.h"

namespace quillmere::gtk {

// GTK's file chooser and message box. GTK is single-threaded, so each dialog is shown from the
// main loop without blocking it and answers from its response signal.
class GtkDialogs final : public DialogService {
 public:
  void setParent(GtkWindow* parent) { parent_ = parent; }
  void chooseSavePath(const SaveDialogRequest& request, std::function<void(std::optional<std::string>)> done) override;
  void confirm(const std::string& message, std::function<void(bool)> done) override;

 private:
  GtkWindow* parent_ = nullptr;  // owned by the host; outlives every dialog
};

// g_app_info_launch_default_for_uri: the system's handler for the address's scheme, no shell.
class GioUrlLauncher final : public UrlLauncher {
 public:
  std::optional<std::string> launch(const std::string& url) override;
};

class GtkBridge {
 public:
  // `dialogs` replaces the native dialogs (test builds); null keeps GtkDialogs.
  explicit GtkBridge(std::shared_ptr<DialogService> dialogs = nullptr);

  std::vector<std::function<PluginSpec()>> pluginSpecs() { return runtime_->pluginSpecs(); }
  ContextContributions contextContributions() const;
  BridgeSeam seam();

 private:
  std::shared_ptr<GtkDialogs> nativeDialogs_;
  std::shared_ptr<DialogService> dialogs_;
  std::shared_ptr<GioUrlLauncher> launcher_;
  std::shared_ptr<BridgeRuntime> runtime_;
};

// Runs `task` on the main loop; from the main thread itself it runs at once.
void runOnMainThread(std::function<void()> task);

}  // namespace quillmere::gtk
