#pragma once
// The GTK 3 / WebKitGTK host: the event loop, the window "main", its web view and the app scheme.
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>

#include "core/hostContext.h"
#include "core/startup.h"

namespace quillmere::gtk {

// Everything the bridge needs to attach itself to a window's view.
struct ViewParts {
  std::string label;  // the window's label ("main")
  GtkWindow* window;
  WebKitWebView* view;
  WebKitUserContentManager* content;
  WebKitWebContext* webContext;
  const HostBuilder& builder;  // holds the per-run invoke key and the plug-ins
  const HostContext& hostContext;
};

// Where the bridge hooks into this layer. Every part is optional.
struct BridgeSeam {
  // After the page scripts are added and before the page loads.
  std::function<void(const ViewParts&)> attachToView;
  // First refusal on every app-scheme request from a view of ours that is not a GET or HEAD
  // (bridge calls travel as POST). Return true when it has taken the request; it must then finish it.
  std::function<bool(WebKitURISchemeRequest*, const ViewParts&)> routeRequest;
};

// A yes/no question to the user, answered once from any thread.
using ConfirmQuestion = std::function<void(const std::string& message, std::function<void(bool)> answer)>;

struct GtkHostOptions {
  BridgeSeam bridge;
  // Asks when closing a configured window would lose what its page holds (its beforeunload
  // handler asks to stay). Unset: the web view's own dialog asks.
  ConfirmQuestion confirmLeave;
  // Test builds only: loads the window's page some other way than from its configured url.
  std::function<void(WebKitWebView*)> loadPage;
};

std::unique_ptr<HostPlatform> makeGtkPlatform(GtkHostOptions options = {});

}  // namespace quillmere::gtk
