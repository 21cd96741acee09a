#include "bridgeGtk.h"

#include <libsoup/soup.h>

#include <algorithm>
#include <cctype>

#include "core/appOrigin.h"

namespace quillmere::gtk {
namespace {

template <typename T>
struct Unref {
  void operator()(T* p) const { g_object_unref(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Unref<T>>;

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct GFree {
  void operator()(void* p) const { g_free(p); }
};
struct ReplyUnref {
  void operator()(WebKitScriptMessageReply* r) const { webkit_script_message_reply_unref(r); }
};

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// One per web view: what a call from that view needs to be checked and answered.
struct ViewBridge {
  std::shared_ptr<BridgeRuntime> runtime;
  WebKitWebView* view;
  std::string label;

  CallSite site() const {
    const gchar* uri = webkit_web_view_get_uri(view);
    return CallSite{label, label, uri != nullptr && isAppPageUri(uri)};
  }
};

// --- script messages (JSON payloads) ---

gboolean onScriptMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* bridge = static_cast<ViewBridge*>(data);
  std::unique_ptr<char, GFree> text(jsc_value_to_json(value, 0));
  nlohmann::json message = text ? nlohmann::json::parse(text.get(), nullptr, false) : nlohmann::json();
  if (!message.is_object()) {
    webkit_script_message_reply_return_error_message(reply, "unexpected bridge message");
    return TRUE;
  }
  InvokeRequest request;
  request.site = bridge->site();
  if (auto it = message.find("key"); it != message.end() && it->is_string()) request.invokeKey = it->get<std::string>();
  if (auto it = message.find("command"); it != message.end() && it->is_string())
    request.command = it->get<std::string>();
  if (auto it = message.find("payload"); it != message.end()) request.body = InvokeBody::fromJson(*it);
  if (auto it = message.find("headers"); it != message.end() && it->is_object())
    for (auto& [name, v] : it->items())
      if (v.is_string()) request.headers[lower(name)] = v.get<std::string>();

  // Replies come from a worker; WebKit wants them, and the last release of its handles, on the
  // main thread, so the handles travel as one owned record that only the main thread opens.
  struct PendingReply {
    Owned<JSCContext> context;
    std::unique_ptr<WebKitScriptMessageReply, ReplyUnref> reply;
  };
  auto* pending =
      new PendingReply{Owned<JSCContext>(JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))),
                       std::unique_ptr<WebKitScriptMessageReply, ReplyUnref>(webkit_script_message_reply_ref(reply))};
  bridge->runtime->invoke(std::move(request), [pending](BridgeResult result) {
    runOnMainThread([pending, result = std::move(result)] {
      std::unique_ptr<PendingReply> owned(pending);
      if (!result.ok) {
        webkit_script_message_reply_return_error_message(owned->reply.get(), result.error.c_str());
        return;
      }
      const std::string json = result.value.dump();
      Owned<JSCValue> answer(jsc_value_new_from_json(owned->context.get(), json.c_str()));
      webkit_script_message_reply_return_value(owned->reply.get(), answer.get());
    });
  });
  return TRUE;
}

// --- byte bodies, POSTed to the app scheme ---

void finishPost(WebKitURISchemeRequest* request, const BridgeResult& result) {
  const std::string body = result.ok ? result.value.dump() : result.error;
  const char* type = result.ok ? "application/json" : "text/plain; charset=utf-8";
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  Owned<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);
  Owned<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(body.size())));
  webkit_uri_scheme_response_set_status(response.get(), result.ok ? 200 : 400, nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), type);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", type);
  soup_message_headers_replace(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

struct PendingPost {
  std::shared_ptr<BridgeRuntime> runtime;
  Owned<WebKitURISchemeRequest> request;
  InvokeRequest invoke;
  Owned<GOutputStream> sink;
};

void onBodyRead(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PendingPost> pending(static_cast<PendingPost*>(data));
  GError* rawError = nullptr;
  g_output_stream_splice_finish(pending->sink.get(), result, &rawError);
  std::unique_ptr<GError, GErrorFree> error(rawError);
  if (error) {
    finishPost(pending->request.get(), BridgeResult::failure(std::string("unreadable invoke body: ") + error->message));
    return;
  }
  GBytes* bytes = g_memory_output_stream_steal_as_bytes(G_MEMORY_OUTPUT_STREAM(pending->sink.get()));
  gsize size = 0;
  auto* data8 = static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &size));
  pending->invoke.body = InvokeBody::fromBytes(std::vector<std::uint8_t>(data8, data8 + size));
  g_bytes_unref(bytes);

  // As with script messages: the request is released on the main thread, after the answer.
  WebKitURISchemeRequest* request = pending->request.release();
  pending->runtime->invoke(std::move(pending->invoke), [request](BridgeResult answer) {
    runOnMainThread([request, answer = std::move(answer)] {
      Owned<WebKitURISchemeRequest> owned(request);
      finishPost(owned.get(), answer);
    });
  });
}

bool routePost(WebKitURISchemeRequest* request, const ViewBridge& bridge) {
  const gchar* path = webkit_uri_scheme_request_get_path(request);
  const gchar* method = webkit_uri_scheme_request_get_http_method(request);
  if (!path || BRIDGE_ROUTE != path || !method || std::string_view(method) != "POST") return false;

  auto pending = std::make_unique<PendingPost>();
  pending->runtime = bridge.runtime;
  pending->request.reset(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)));
  pending->invoke.site = bridge.site();
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    soup_message_headers_foreach(
        headers,
        [](const char* name, const char* value, gpointer out) {
          static_cast<InvokeRequest*>(out)->headers[lower(name)] = value;
        },
        &pending->invoke);
  }
  auto& h = pending->invoke.headers;
  if (auto it = h.find(BRIDGE_KEY_HEADER); it != h.end()) pending->invoke.invokeKey = it->second, h.erase(it);
  if (auto it = h.find(BRIDGE_COMMAND_HEADER); it != h.end()) pending->invoke.command = it->second, h.erase(it);
  // A request that names another origin did not come from a page of ours.
  if (auto it = h.find("origin"); it != h.end() && it->second != kAppOrigin) pending->invoke.site.isAppPage = false;

  Owned<GInputStream> body(webkit_uri_scheme_request_get_http_body(request));
  pending->sink.reset(g_memory_output_stream_new_resizable());
  if (!body) {
    GBytes* empty = g_bytes_new(nullptr, 0);
    body.reset(g_memory_input_stream_new_from_bytes(empty));
    g_bytes_unref(empty);
  }
  GOutputStream* sink = pending->sink.get();
  g_output_stream_splice_async(
      sink, body.get(),
      static_cast<GOutputStreamSpliceFlags>(G_OUTPUT_STREAM_SPLICE_CLOSE_SOURCE | G_OUTPUT_STREAM_SPLICE_CLOSE_TARGET),
      G_PRIORITY_DEFAULT, nullptr, &onBodyRead, pending.release());
  return true;
}

using SaveDone = std::function<void(std::optional<std::string>)>;

using ConfirmDone = std::function<void(bool)>;

// The callbacks belong to the signal handlers (freed with them); each answers once, after the
// dialog is gone, so the answer never races the dialog's teardown.
template <typename F>
void deleteCallback(gpointer data, GClosure*) {
  delete static_cast<F*>(data);
}

void onSaveResponse(GtkNativeDialog* dialog, gint response, gpointer data) {
  SaveDone finish = std::move(*static_cast<SaveDone*>(data));
  std::optional<std::string> path;
  if (response == GTK_RESPONSE_ACCEPT) {
    std::unique_ptr<char, GFree> name(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)));
    if (name) path = name.get();
  }
  g_object_unref(dialog);
  if (finish) finish(path);
}

void onConfirmResponse(GtkDialog* dialog, gint response, gpointer data) {
  ConfirmDone finish = std::move(*static_cast<ConfirmDone*>(data));
  gtk_widget_destroy(GTK_WIDGET(dialog));
  if (finish) finish(response == GTK_RESPONSE_OK);  // Cancel and closing the box are "no"
}

}  // namespace

void runOnMainThread(std::function<void()> task) {
  auto* heap = new std::function<void()>(std::move(task));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void GtkDialogs::chooseSavePath(const SaveDialogRequest& request,
                                std::function<void(std::optional<std::string>)> done) {
  runOnMainThread([this, request, done = std::move(done)]() mutable {
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(request.title ? request.title->c_str() : "Save File", parent_,
                                    GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
    GtkFileChooser* files = GTK_FILE_CHOOSER(chooser);
    gtk_file_chooser_set_do_overwrite_confirmation(files, TRUE);
    gtk_file_chooser_set_create_folders(files, request.canCreateDirectories.value_or(true));
    for (const auto& f : request.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();  // floating; the chooser takes it
      gtk_file_filter_set_name(filter, f.name.c_str());
      for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
      gtk_file_chooser_add_filter(files, filter);
    }
    if (request.defaultPath && !request.defaultPath->empty()) {
      const std::string& proposed = *request.defaultPath;
      auto slash = proposed.rfind('/');
      if (slash != std::string::npos && proposed[0] == '/')
        gtk_file_chooser_set_current_folder(files, proposed.substr(0, slash == 0 ? 1 : slash).c_str());
      gtk_file_chooser_set_current_name(files, proposed.substr(slash == std::string::npos ? 0 : slash + 1).c_str());
    }
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    auto* callback = new SaveDone(std::move(done));
    g_signal_connect_data(chooser, "response", G_CALLBACK(&onSaveResponse), callback, &deleteCallback<SaveDone>,
                          GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  });
}

void GtkDialogs::confirm(const std::string& message, std::function<void(bool)> done) {
  runOnMainThread([this, message, done = std::move(done)]() mutable {
    GtkWidget* box =
        gtk_message_dialog_new(parent_, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                               GTK_MESSAGE_QUESTION, GTK_BUTTONS_OK_CANCEL, "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(box), "Quillmere");
    auto* callback = new ConfirmDone(std::move(done));
    g_signal_connect_data(box, "response", G_CALLBACK(&onConfirmResponse), callback, &deleteCallback<ConfirmDone>,
                          GConnectFlags(0));
    gtk_widget_show(box);
  });
}

std::optional<std::string> GioUrlLauncher::launch(const std::string& url) {
  GError* raw = nullptr;
  if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &raw)) return std::nullopt;
  std::unique_ptr<GError, GErrorFree> error(raw);
  return error ? std::string(error->message) : std::string("the address could not be opened");
}

GtkBridge::GtkBridge(std::shared_ptr<DialogService> dialogs)
    : nativeDialogs_(dialogs ? nullptr : std::make_shared<GtkDialogs>()),
      dialogs_(dialogs ? std::move(dialogs) : nativeDialogs_),
      launcher_(std::make_shared<GioUrlLauncher>()),
      runtime_(std::make_shared<BridgeRuntime>(*dialogs_, *launcher_)) {}

ContextContributions GtkBridge::contextContributions() const {
  return ContextContributions{[] { return makeMainWindowAuthority(); }, [] { return bridgeGlobalPageScripts(); }};
}

BridgeSeam GtkBridge::seam() {
  BridgeSeam seam;
  auto runtime = runtime_;
  auto views = std::make_shared<std::vector<std::unique_ptr<ViewBridge>>>();
  seam.registerBuiltinCommands = [runtime](const HostBuilder& builder, const HostContext& context) {
    const PermissionTables& tables = context.permissions ? context.permissions->tables : mainWindowPermissions();
    runtime->start(builder.invokeKey, tables);
  };
  seam.attachToView = [runtime, views, native = nativeDialogs_](const ViewParts& parts) {
    if (native) native->setParent(parts.window);
    views->push_back(std::make_unique<ViewBridge>(ViewBridge{runtime, parts.view, parts.label}));
    const std::string signal = std::string("script-message-with-reply-received::") + BRIDGE_MESSAGE_HANDLER;
    g_signal_connect(parts.content, signal.c_str(), G_CALLBACK(&onScriptMessage), views->back().get());
    webkit_user_content_manager_register_script_message_handler_with_reply(parts.content, BRIDGE_MESSAGE_HANDLER,
                                                                           nullptr);
  };
  seam.routeRequest = [views](WebKitURISchemeRequest* request, const ViewParts& parts) {
    for (const auto& v : *views)
      if (v->view == parts.view) return routePost(request, *v);
    return false;
  };
  return seam;
}

}  // namespace quillmere::gtk
