/*
 * Carries out window requests sent by a page: onRequest wraps WebKit's reply handle in a Reply,
 * and answer picks the action from the keys present in the request. Listing, clicking and closing
 * reply before answer returns, while an evaluate request passes its Reply on to WebKit and is
 * completed later by onEvaluated. Windows are looked up afresh in GTK's top-level list for each
 * request, so no window state is kept between calls.
 */
#include "windowDriver.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace quillmere::e2e {

namespace {

using nlohmann::json;

// Takes its own references to the reply and its context, because an evaluation finishes after the
// signal handler has returned. Whoever holds the object calls either value or error once.
struct Reply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  Reply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  ~Reply() {
    g_object_unref(context);
    webkit_script_message_reply_unref(reply);
  }
  void value(const std::string& text) {
    JSCValue* v = jsc_value_new_string(context, text.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
  }
  void error(const std::string& text) { webkit_script_message_reply_return_error_message(reply, text.c_str()); }
};

// The visible top-level windows that hold a web view.
template <typename Visit>
void eachWindow(Visit&& visit) {
  // GTK hands over only the list, not the windows in it, so g_list_free releases the nodes and
  // leaves the windows alone.
  GList* all = gtk_window_list_toplevels();
  for (GList* item = all; item; item = item->next) {
    GtkWindow* window = GTK_WINDOW(item->data);
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
    if (gtk_widget_get_visible(GTK_WIDGET(window)) && child && WEBKIT_IS_WEB_VIEW(child))
      visit(window, WEBKIT_WEB_VIEW(child));
  }
  g_list_free(all);
}

// Needs an exact title. With duplicates the first match wins, since the walk itself cannot stop
// early; without a match windowOut is left untouched.
WebKitWebView* viewTitled(const std::string& title, GtkWindow** windowOut = nullptr) {
  WebKitWebView* found = nullptr;
  eachWindow([&](GtkWindow* window, WebKitWebView* view) {
    const char* t = gtk_window_get_title(window);
    if (found || !t || title != t) return;
    found = view;
    if (windowOut) *windowOut = window;
  });
  return found;
}

json listWindows() {
  json list = json::array();
  eachWindow([&](GtkWindow* window, WebKitWebView* view) {
    int width = 0, height = 0;
    gtk_window_get_size(window, &width, &height);
    const char* title = gtk_window_get_title(window);
    const char* uri = webkit_web_view_get_uri(view);
    list.push_back({{"title", title ? title : ""}, {"width", width}, {"height", height}, {"uri", uri ? uri : ""}});
  });
  return list;
}

// Input events as the display would deliver them, queued for the main loop.
void click(WebKitWebView* view, double x, double y) {
  GtkWidget* widget = GTK_WIDGET(view);
  GdkWindow* target = gtk_widget_get_window(widget);
  // A widget without its own GDK window shares its parent's, so the point is shifted by the
  // allocation: (10, 20) in a view placed at (0, 30) becomes (10, 50).
  if (!gtk_widget_get_has_window(widget)) {
    GtkAllocation a;
    gtk_widget_get_allocation(widget, &a);
    x += a.x;
    y += a.y;
  }
  int originX = 0, originY = 0;
  gdk_window_get_origin(target, &originX, &originY);
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(widget)));
  // GDK event times are 32-bit milliseconds, while the GLib clock counts microseconds.
  const auto time = static_cast<guint32>(g_get_monotonic_time() / 1000);
  for (GdkEventType type : {GDK_MOTION_NOTIFY, GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    // gdk_event_free releases the event's window, so the event needs a reference of its own.
    event->any.window = GDK_WINDOW(g_object_ref(target));
    if (type == GDK_MOTION_NOTIFY) {
      event->motion.x = x;
      event->motion.y = y;
      event->motion.x_root = originX + x;
      event->motion.y_root = originY + y;
      event->motion.time = time;
    } else {
      event->button.x = x;
      event->button.y = y;
      event->button.x_root = originX + x;
      event->button.y_root = originY + y;
      event->button.button = 1;
      event->button.time = time + 1;
      // The state describes the buttons held just before the event: none for the press, the first
      // button for the release.
      event->button.state = type == GDK_BUTTON_RELEASE ? GDK_BUTTON1_MASK : 0;
    }
    gdk_event_set_device(event, pointer);
    // The queue receives a copy, so the original still has to be freed here.
    gdk_event_put(event);
    gdk_event_free(event);  // also drops the window reference
  }
}

void onEvaluated(GObject* source, GAsyncResult* result, gpointer data) {
  // Takes back the ownership that answer released, so every return below frees the Reply.
  std::unique_ptr<Reply> reply(static_cast<Reply*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!value) {
    reply->error(error ? error->message : "evaluation failed");
    if (error) g_error_free(error);
    return;
  }
  // Undefined has no JSON form, so a body that returns nothing is answered with "null".
  char* text = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
  reply->value(text ? text : "null");
  g_free(text);
  g_object_unref(value);
}

void answer(JSCValue* message, std::unique_ptr<Reply> reply, WebKitWebView* sender) {
  char* text = jsc_value_to_json(message, 0);
  // With exceptions turned off, malformed text gives a discarded value, which the object test
  // below rejects along with arrays and plain values.
  const json request = json::parse(text ? text : "null", nullptr, false);
  g_free(text);
  if (!request.is_object()) {
    reply->error("not a request");
    return;
  }
  const std::string title = request.value("window", "");
  WebKitWebView* view = title.empty() ? sender : viewTitled(title);
  // Keys are tested in a fixed order and only for presence. Listing comes before the view check,
  // so it works even when "window" names no open window.
  if (request.contains("windows")) {
    reply->value(listWindows().dump());
  } else if (!view) {
    reply->error("no window titled \"" + title + "\"");
  } else if (request.contains("click")) {
    click(view, request["click"].value("x", 0.0), request["click"].value("y", 0.0));
    reply->value("true");
  } else if (request.contains("evaluate")) {
    const std::string body = request["evaluate"].get<std::string>();
    // From here onEvaluated owns the Reply.
    webkit_web_view_call_async_javascript_function(view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                   &onEvaluated, reply.release());
  } else if (request.contains("closeWindow")) {
    GtkWindow* window = nullptr;
    if (!viewTitled(request["closeWindow"].get<std::string>(), &window)) {
      reply->error("no window to close");
    } else {
      // The reply goes out before the close, as the window may be the one whose page is asking.
      reply->value("true");
      gtk_window_close(window);
    }
  } else {
    reply->error("unknown request");
  }
}

gboolean onRequest(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* raw, gpointer sender) {
  try {
    // If answer throws, for instance on a "window" that is not a string, unwinding drops only the
    // Reply's own references; raw is still valid for the error below, and no exception reaches
    // GLib's C code.
    answer(message, std::make_unique<Reply>(raw, jsc_value_get_context(message)), WEBKIT_WEB_VIEW(sender));
  } catch (const std::exception& e) {
    webkit_script_message_reply_return_error_message(raw, e.what());
  }
  return TRUE;
}

}  // namespace

void installWindowDriver(WebKitWebView* view, WebKitUserContentManager* content) {
  // Connected before the handler is registered, so no message can arrive unheard. The signal holds
  // no reference to the view, which must therefore outlive the connection.
  g_signal_connect(content, "script-message-with-reply-received::quillmereWindows", G_CALLBACK(&onRequest), view);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "quillmereWindows", nullptr);
}

}  // namespace quillmere::e2e
