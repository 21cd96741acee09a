#pragma once
// The help windows: top-level windows of the shell beside the main one, each showing one help
// page from the embedded table, opened when the main view asks for a new window for it.
// They get no bridge: the page scripts, and with them the per-run key, are not injected into
// help pages, and the host does not count these views among its own, so a call POSTed from one
// is refused.
#include <webkit2/webkit2.h>

#include <functional>
#include <list>
#include <string>

#include "core/assetTable.h"
#include "gtk/glibPtr.h"

namespace quillmere::gtk {

class HelpWindows {
 public:
  // `dress` gives a new window what the main one has (its icons); `untitled` is the title until
  // the page's own arrives. Main thread only, like everything here.
  HelpWindows(const AssetProvider& assets, std::string untitled, std::function<void(GtkWindow*)> dress);
  ~HelpWindows();
  HelpWindows(const HelpWindows&) = delete;
  HelpWindows& operator=(const HelpWindows&) = delete;

  // True when a new-window request from a bridge view may go on to "create": a help page.
  bool admits(const char* uri) const;

  // The "create" answer for a bridge view: a new window's view for a help page not yet open;
  // null for a page already open, which is brought to the front instead, and for any other address.
  GtkWidget* open(WebKitWebView* opener, const char* uri);

  // Destroys every help window, as the main one goes.
  void closeAll();

 private:
  struct HelpWindow {
    std::string key;  // the page it shows; its view navigates within that page only
    GObjectPtr<GtkWindow> window;
    GObjectPtr<WebKitWebView> view;
  };

  HelpWindow* find(WebKitWebView* view);

  static gboolean onDecidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer self);
  static void onReadyToShow(WebKitWebView* view, gpointer self);
  static void onTitle(WebKitWebView* view, GParamSpec*, gpointer self);
  static void onClose(WebKitWebView* view, gpointer self);
  static void onDestroyed(GtkWidget* window, gpointer self);

  const AssetProvider& assets_;
  std::string untitled_;
  std::function<void(GtkWindow*)> dress_;
  std::list<HelpWindow> windows_;
};

}  // namespace quillmere::gtk
