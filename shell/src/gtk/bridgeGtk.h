#pragma once
// The bridge on GTK / WebKitGTK: native dialogs, the GIO opener, and the seam that carries page
// calls (POSTs to the app scheme) to the bridge runtime and their replies back.
#include <cstddef>
#include <memory>

#include "core/bridgeRuntime.h"
#include "gtk/gtkHost.h"

namespace quillmere::gtk {

// GTK's file chooser and message box, shown from the main loop without blocking it; each
// answers from its response signal. Called from any thread.
class GtkDialogs final : public DialogService {
 public:
  ~GtkDialogs() override;
  // The window the dialogs belong to, held weakly: once it is gone a dialog is not shown, and
  // the question answers as canceled. Main thread only.
  void setParent(GtkWindow* parent);
  void chooseSavePath(const SaveDialogRequest& request, std::function<void(std::optional<std::string>)> done) override;
  void confirm(const std::string& message, std::function<void(bool)> done) override;

 private:
  GtkWindow* parent_ = nullptr;
};

// g_app_info_launch_default_for_uri: the system's handler for the address's scheme, no shell.
class GioUrlLauncher final : public UrlLauncher {
 public:
  std::optional<std::string> launch(const std::string& url) override;
};

// The seam for the host: `native`, when given, gets each view's window as its parent; bridge
// calls POSTed from a view go to `runtime`, and one whose body passes `maxBodyBytes` is refused.
BridgeSeam makeBridgeSeam(std::shared_ptr<BridgeRuntime> runtime, std::shared_ptr<GtkDialogs> native,
                          std::size_t maxBodyBytes = kMaxInvokeBodyBytes);

}  // namespace quillmere::gtk
