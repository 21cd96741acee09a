#include "gtk/helpWindows.h"

#include "core/helpPages.h"
#include "core/report.h"

namespace quillmere::gtk {

HelpWindows::HelpWindows(const AssetProvider& assets, std::string untitled, std::function<void(GtkWindow*)> dress)
    : assets_(assets), untitled_(std::move(untitled)), dress_(std::move(dress)) {}

HelpWindows::~HelpWindows() { closeAll(); }

bool HelpWindows::admits(const char* uri) const { return uri && helpPageKey(uri, assets_).has_value(); }

GtkWidget* HelpWindows::open(WebKitWebView* opener, const char* uri) {
  const std::optional<std::string> key = uri ? helpPageKey(uri, assets_) : std::nullopt;
  if (!key) return nullptr;
  // One window per page: a second Help click shows the manual the user already has open.
  for (HelpWindow& w : windows_) {
    if (w.key != *key) continue;
    gtk_window_present(w.window.get());
    return nullptr;
  }

  // Recorded first: nothing below throws, so no window is left half made.
  HelpWindow& entry = windows_.emplace_back(HelpWindow{*key, nullptr, nullptr});
  // Opened from "create", the view takes the opener's content manager and settings whatever it is
  // given: the bridge scripts are kept from help pages by their block list (gtkHost.cpp).
  auto* view = WEBKIT_WEB_VIEW(g_object_ref_sink(webkit_web_view_new_with_related_view(opener)));
  entry.view.reset(view);
  auto* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  entry.window.reset(GTK_WINDOW(g_object_ref(window)));
  gtk_window_set_title(window, untitled_.c_str());
  gtk_window_set_default_size(window, kHelpWindowWidth, kHelpWindowHeight);
  runGuarded("help window icons", [&] {
    if (dress_) dress_(window);
  });
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

  g_signal_connect(view, "decide-policy", G_CALLBACK(&onDecidePolicy), this);
  g_signal_connect(view, "ready-to-show", G_CALLBACK(&onReadyToShow), this);
  g_signal_connect(view, "notify::title", G_CALLBACK(&onTitle), this);
  g_signal_connect(view, "close", G_CALLBACK(&onClose), this);
  g_signal_connect(window, "destroy", G_CALLBACK(&onDestroyed), this);
  return GTK_WIDGET(view);
}

void HelpWindows::closeAll() {
  std::list<HelpWindow> closing;
  closing.splice(closing.end(), windows_);
  for (HelpWindow& w : closing) {
    g_signal_handlers_disconnect_by_data(w.view.get(), this);
    g_signal_handlers_disconnect_by_data(w.window.get(), this);
    gtk_widget_destroy(GTK_WIDGET(w.window.get()));
  }
}

HelpWindows::HelpWindow* HelpWindows::find(WebKitWebView* view) {
  for (HelpWindow& w : windows_)
    if (w.view.get() == view) return &w;
  return nullptr;
}

// A help view stays on its own page (its anchors and "Back to top" move within it); every other
// navigation and every new window is refused.
gboolean HelpWindows::onDecidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer self) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  bool allowed = false;
  runGuarded("help window navigation", [&] {
    const HelpWindow* w = static_cast<HelpWindows*>(self)->find(view);
    if (!w || type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    allowed = uri && helpPageKey(uri, static_cast<HelpWindows*>(self)->assets_) == w->key;
  });
  if (allowed) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void HelpWindows::onReadyToShow(WebKitWebView* view, gpointer self) {
  if (HelpWindow* w = static_cast<HelpWindows*>(self)->find(view)) gtk_widget_show_all(GTK_WIDGET(w->window.get()));
}

void HelpWindows::onTitle(WebKitWebView* view, GParamSpec*, gpointer self) {
  HelpWindow* w = static_cast<HelpWindows*>(self)->find(view);
  const gchar* title = webkit_web_view_get_title(view);
  if (w && title && *title) gtk_window_set_title(w->window.get(), title);
}

// window.close() from the page: only its own window goes.
void HelpWindows::onClose(WebKitWebView* view, gpointer self) {
  if (HelpWindow* w = static_cast<HelpWindows*>(self)->find(view)) gtk_widget_destroy(GTK_WIDGET(w->window.get()));
}

void HelpWindows::onDestroyed(GtkWidget* window, gpointer self) {
  auto* help = static_cast<HelpWindows*>(self);
  help->windows_.remove_if([&](HelpWindow& w) {
    if (GTK_WIDGET(w.window.get()) != window) return false;
    g_signal_handlers_disconnect_by_data(w.view.get(), help);
    return true;
  });
}

}  // namespace quillmere::gtk
