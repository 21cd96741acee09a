#pragma once
// Wires the start-up sequence to the GTK host and the bridge.
#include <functional>
#include <memory>

#include "core/bridgeServices.h"
#include "core/startup.h"
#include "gtk/gtkHost.h"

namespace quillmere::gtk {

// `adjust` lets a test build add to the host options after the bridge has set them.
// `dialogs` replaces the native dialogs (test builds only); null keeps GTK's.
// `maxBodyBytes` lowers the limit on a call's body (test builds only).
StartupDeps makeShellStartupDeps(std::function<void(GtkHostOptions&)> adjust = {},
                                 std::shared_ptr<DialogService> dialogs = nullptr,
                                 std::size_t maxBodyBytes = kMaxInvokeBodyBytes);

}  // namespace quillmere::gtk
