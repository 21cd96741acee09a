/*
 * Carries page calls from WebKit to the bridge runtime and back, shows the native dialogs and
 * opens addresses through GIO. A call enters at routeCall, which refuses it or starts reading its
 * body; readNextChunk and onChunkRead then take turns on the main loop until the stream ends, and
 * handOver gives the runtime a reader and a reply. One PendingCall travels through these steps
 * holding the request reference, which the reply takes over at the end. For the dialogs, a
 * heap-allocated callback belongs to the signal connection and is moved out when the response
 * arrives.
 */
#include "gtk/bridgeGtk.h"

#include <libsoup/soup.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <vector>

#include "core/appOrigin.h"
#include "core/report.h"
#include "core/text.h"
#include "gtk/glibPtr.h"
#include "gtk/mainThread.h"

namespace quillmere::gtk {
namespace {

using Headers = std::map<std::string, std::string>;

std::string lower(std::string text) {
  // The unsigned char parameter matters: std::tolower is undefined for the negative values a plain
  // char may hold.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The view points into the map's own string, so it is good only while that entry stays in place.
// Names are stored in lower case, so they must be asked for that way.
std::optional<std::string_view> headerOf(const Headers& headers, std::string_view name) {
  auto it = headers.find(std::string(name));
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

// --- bridge calls, POSTed to the app scheme ---

void finishCall(WebKitURISchemeRequest* request, const BridgeResult& result) {
  // A value that is not valid UTF-8 is sent with replacement characters rather than thrown on.
  const std::string body =
      result.ok ? result.value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) : result.error;
  const char* type = result.ok ? "application/json" : "text/plain; charset=utf-8";
  // g_bytes_new copies the text, so the response does not depend on the local body after this
  // function returns.
  GBytesPtr bytes(g_bytes_new(body.data(), body.size()));
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(body.size())));
  webkit_uri_scheme_response_set_status(response.get(), result.ok ? 200 : 400, nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), type);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", type);
  soup_message_headers_replace(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// Runs on a worker: the request is built there, the body parsed and converted there.
InvokeRequest readCall(const Headers& headers, const CallSite& site, std::vector<std::uint8_t>&& body) {
  InvokeRequest call;
  call.site = site;
  // The three bridge headers steer the call itself and are left out of the headers passed along
  // with it.
  for (const auto& [name, value] : headers)
    if (name != kBridgeKeyHeader && name != kBridgeCommandHeader && name != kBridgeBodyHeader)
      call.headers[name] = value;
  call.invokeKey = headerOf(headers, kBridgeKeyHeader).value_or("");
  // Decoded exactly as in routeCall, so the admission check and the call itself see the same
  // command name.
  call.command = percentDecode(headerOf(headers, kBridgeCommandHeader).value_or(""));
  if (headerOf(headers, kBridgeBodyHeader) == "json")
    call.body = readJsonBody({reinterpret_cast<const char*>(body.data()), body.size()});
  else
    call.body = InvokeBody::fromBytes(std::move(body));
  return call;
}

// One admitted call while its body arrives; main thread only.
struct PendingCall {
  std::shared_ptr<BridgeRuntime> runtime;
  GObjectPtr<WebKitURISchemeRequest> request;
  Headers headers;
  CallSite site;
  GObjectPtr<GInputStream> source;
  std::vector<std::uint8_t> body;  // read straight into, and handed on without a copy
  // Bytes received so far. While a read is out, body is longer than this, and the tail is room not
  // yet written.
  std::size_t filled = 0;
  std::size_t limit = 0;
};

constexpr std::size_t kBodyChunkBytes = std::size_t{1} << 20;

// Each step takes the call by reference and lets go of it only where nothing can throw after, so
// a failure leaves it with the caller, which answers it.
void readNextChunk(std::unique_ptr<PendingCall>& call);

// Ends the reading and splits the call in two: a reader that builds the request, and a reply that
// finishes it. The resize cuts off the unused room that the last read had asked for.
void handOver(std::unique_ptr<PendingCall>& call) {
  call->body.resize(call->filled);
  // Sharing the vector lets the reader closure be copied without copying the bytes. The reader
  // moves them out, so only its first run gets the body.
  auto body = std::make_shared<std::vector<std::uint8_t>>(std::move(call->body));
  WebKitURISchemeRequest* request = call->request.get();
  RequestReader read = [headers = std::move(call->headers), site = call->site, body] {
    return readCall(headers, site, std::move(*body));
  };
  // The request is finished, and released, on the main thread, after the answer.
  BridgeReply reply = [request](BridgeResult answer) {
    runOnMainThread([request, answer = std::move(answer)] {
      GObjectPtr<WebKitURISchemeRequest> owned(request);
      finishCall(owned.get(), answer);
    });
  };
  // Copied out first, because resetting the call drops the call's own reference to the runtime.
  std::shared_ptr<BridgeRuntime> runtime = call->runtime;
  // The reply now owns this reference through its raw pointer and has to run once: GObjectPtr
  // adopts it on the main thread and releases it after the answer.
  call->request.release();
  call.reset();
  runtime->invoke(std::move(read), std::move(reply));
}

void onChunkRead(GObject*, GAsyncResult* result, gpointer data) {
  // Takes back the ownership that readNextChunk gave to the pending read. Unless a later step
  // passes it on, the call, its stream and its request reference end with this function.
  std::unique_ptr<PendingCall> call(static_cast<PendingCall*>(data));
  const bool ok = runGuarded("bridge call", [&] {
    WebKitURISchemeRequest* request = call->request.get();
    GError* rawError = nullptr;
    const gssize read = g_input_stream_read_finish(call->source.get(), result, &rawError);
    if (GErrorPtr error{rawError}) {
      finishCall(request, BridgeResult::failure(std::string("unreadable invoke body: ") + error->message));
      return;
    }
    // Zero means the end of the stream. It cannot come from asking for nothing, since the next
    // read is started only while filled is within the limit and so asks for at least one byte.
    if (read == 0) return handOver(call);
    call->filled += static_cast<std::size_t>(read);
    // A body of exactly the limit passes. With a limit of 10, the first read asks for 11: a
    // 10-byte body is then followed by a read of 1 that returns zero, while 11 bytes are refused
    // here.
    if (call->filled > call->limit) {
      finishCall(request, BridgeResult::failure(invokeBodyTooLargeError(call->limit)));
      return;
    }
    readNextChunk(call);
  });
  // An empty call means that another read or the reply now owns the request, so it must not be
  // answered from here as well.
  if (!ok && call) finishCall(call->request.get(), BridgeResult::failure("the shell failed to take the call"));
}

void readNextChunk(std::unique_ptr<PendingCall>& call) {
  // At most one byte past the limit, which is enough to know a body is over it.
  const std::size_t want = std::min(kBodyChunkBytes, call->limit + 1 - call->filled);
  call->body.resize(call->filled + want);
  // This points into the vector's storage, so body must not be resized until onChunkRead has run.
  // Moving the PendingCall pointer about does not disturb it.
  std::uint8_t* into = call->body.data() + call->filled;
  // Fetched before the read is started, because argument evaluation order is unspecified and
  // release() could empty call first.
  GInputStream* source = call->source.get();
  g_input_stream_read_async(source, into, want, G_PRIORITY_DEFAULT, nullptr, &onChunkRead, call.release());
}

// A Content-Length over the limit; a missing or unreadable one is left to the read, which counts.
bool declaresMoreThan(const Headers& headers, std::size_t limit) {
  const std::optional<std::string_view> length = headerOf(headers, "content-length");
  if (!length) return false;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(length->data(), length->data() + length->size(), value);
  // A number too large for 64 bits is certainly over the limit, so it counts as such. Text that
  // does not start with a digit gives another error and yields false.
  return error == std::errc::result_out_of_range || (error == std::errc() && value > limit);
}

// Returns true once the request is taken, whether it was answered here or will be later. False
// leaves it untouched, and the host then answers it.
bool routeCall(WebKitURISchemeRequest* request, const ViewParts& parts, const std::shared_ptr<BridgeRuntime>& runtime,
               std::size_t limit) {
  const gchar* path = webkit_uri_scheme_request_get_path(request);
  const gchar* method = webkit_uri_scheme_request_get_http_method(request);
  if (!path || kBridgeRoute != path || !method || std::string_view(method) != "POST") return false;

  Headers headers;
  if (SoupMessageHeaders* soup = webkit_uri_scheme_request_get_http_headers(request)) {
    // Names are lowered because HTTP header names ignore case. If a name occurs twice, the later
    // value replaces the earlier one.
    soup_message_headers_foreach(
        soup, [](const char* name, const char* value, gpointer out) { (*static_cast<Headers*>(out))[lower(name)] = value; },
        &headers);
  }
  // The page's own frames only: the sending frame's origin decides, not the window's address.
  const std::string_view origin = senderOrigin(headerOf(headers, "origin"), headerOf(headers, "referer"));
  const CallSite site{parts.label, parts.label, origin == kAppOrigin};

  // The key and the command travel as headers: a call they refuse is answered before its body is read.
  const std::string command = percentDecode(headerOf(headers, kBridgeCommandHeader).value_or(""));
  if (auto refused = runtime->refusal(headerOf(headers, kBridgeKeyHeader).value_or(""), command, site)) {
    finishCall(request, BridgeResult::failure(std::move(*refused)));
    return true;
  }
  if (declaresMoreThan(headers, limit)) {
    finishCall(request, BridgeResult::failure(invokeBodyTooLargeError(limit)));
    return true;
  }

  auto call = std::make_unique<PendingCall>();
  call->runtime = runtime;
  // The extra reference keeps the request alive after this handler returns, since the body arrives
  // on later turns of the main loop.
  call->request.reset(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)));
  call->headers = std::move(headers);
  call->site = site;
  call->limit = limit;
  call->source.reset(webkit_uri_scheme_request_get_http_body(request));
  // A request without a body gets an empty stream, so it takes the same path: the first read
  // returns zero and handOver runs.
  if (!call->source) {
    GBytesPtr empty(g_bytes_new(nullptr, 0));
    call->source.reset(g_memory_input_stream_new_from_bytes(empty.get()));
  }
  // Growing the buffer may throw before the read starts, and then call is still held here and gets
  // answered. Once the read has started, call is empty and onChunkRead answers.
  if (!runGuarded("bridge call", [&] { readNextChunk(call); }) && call)
    finishCall(call->request.get(), BridgeResult::failure("the shell failed to take the call"));
  return true;
}

// --- dialogs ---

using SaveDone = std::function<void(std::optional<std::string>)>;
using ConfirmDone = std::function<void(bool)>;

// The callbacks belong to the signal handlers (freed with them); each answers once, after the
// dialog is gone, so the answer never races the dialog's teardown.
template <typename F>
void deleteCallback(gpointer data, GClosure*) {
  // F must be the very type that was allocated when the signal was connected, as the pointer
  // arrives untyped.
  delete static_cast<F*>(data);
}

void onSaveResponse(GtkNativeDialog* dialog, gint response, gpointer data) {
  runGuarded("save dialog", [&] {
    // Moved out first, because the stored callback goes with the signal handler, which releasing
    // the dialog may take down.
    SaveDone finish = std::move(*static_cast<SaveDone*>(data));
    std::optional<std::string> path;
    if (response == GTK_RESPONSE_ACCEPT) {
      // The name as the file system spells it; the save command refuses one that is not UTF-8.
      GCharPtr name(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)));
      // A null name, which GTK gives when no local file is selected, leaves path empty, so it
      // reads the same as a cancel.
      if (name) path = name.get();
    }
    // Drops the reference that gtk_file_chooser_native_new handed to chooseSavePath. The native
    // chooser is no widget, so it is released rather than destroyed.
    g_object_unref(dialog);
    if (finish) finish(path);
  });
}

void onConfirmResponse(GtkDialog* dialog, gint response, gpointer data) {
  runGuarded("confirm dialog", [&] {
    ConfirmDone finish = std::move(*static_cast<ConfirmDone*>(data));
    gtk_widget_destroy(GTK_WIDGET(dialog));
    if (finish) finish(response == GTK_RESPONSE_OK);  // Cancel and closing the box are "no"
  });
}

}  // namespace

GtkDialogs::~GtkDialogs() {
  // Without this, GLib would write null into this object's freed memory when the window goes.
  if (parent_) g_object_remove_weak_pointer(G_OBJECT(parent_), reinterpret_cast<gpointer*>(&parent_));
}

void GtkDialogs::setParent(GtkWindow* parent) {
  // The registration is tied to the old window, so it must be removed before parent_ changes.
  // Passing null just clears the parent.
  if (parent_) g_object_remove_weak_pointer(G_OBJECT(parent_), reinterpret_cast<gpointer*>(&parent_));
  parent_ = parent;
  if (parent_) g_object_add_weak_pointer(G_OBJECT(parent_), reinterpret_cast<gpointer*>(&parent_));
}

void GtkDialogs::chooseSavePath(const SaveDialogRequest& request,
                                std::function<void(std::optional<std::string>)> done) {
  // The request is copied because the caller's may be gone when the task runs. The task keeps a
  // plain this, so the dialogs object must live until then. parent_ is read inside the task, on
  // the thread that changes it.
  runOnMainThread([this, request, done = std::move(done)]() mutable {
    if (!parent_) return done(std::nullopt);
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
      // Splits the proposal at its last slash: "/home/a/x.pdf" gives folder "/home/a" and name
      // "x.pdf", and "/x.pdf" gives folder "/". A relative "sub/x.pdf" sets only the name "x.pdf".
      auto slash = proposed.rfind('/');
      if (slash != std::string::npos && proposed[0] == '/')
        gtk_file_chooser_set_current_folder(files, proposed.substr(0, slash == 0 ? 1 : slash).c_str());
      gtk_file_chooser_set_current_name(files, proposed.substr(slash == std::string::npos ? 0 : slash + 1).c_str());
    }
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    // From the connection on, the signal handler owns this copy and deleteCallback frees it.
    auto* callback = new SaveDone(std::move(done));
    g_signal_connect_data(chooser, "response", G_CALLBACK(&onSaveResponse), callback, &deleteCallback<SaveDone>,
                          GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  });
}

void GtkDialogs::confirm(const std::string& message, std::function<void(bool)> done) {
  runOnMainThread([this, message, done = std::move(done)]() mutable {
    if (!parent_) return done(false);
    // The message goes in as an argument to "%s", so a percent sign in it is shown and not read as
    // a format.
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

// An empty result means success; otherwise the text says why the launch failed, with a fixed
// sentence if GIO set no error.
std::optional<std::string> GioUrlLauncher::launch(const std::string& url) {
  GError* raw = nullptr;
  if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &raw)) return std::nullopt;
  GErrorPtr error(raw);
  return error ? std::string(error->message) : std::string("the address could not be opened");
}

// The closures hold shared pointers, so the runtime and the dialogs live at least as long as the
// seam. GtkDialogs keeps a single parent, so a view attached later replaces the earlier one's
// window.
BridgeSeam makeBridgeSeam(std::shared_ptr<BridgeRuntime> runtime, std::shared_ptr<GtkDialogs> native,
                          std::size_t maxBodyBytes) {
  BridgeSeam seam;
  seam.attachToView = [native](const ViewParts& parts) {
    if (native) native->setParent(parts.window);
  };
  seam.routeRequest = [runtime, maxBodyBytes](WebKitURISchemeRequest* request, const ViewParts& parts) {
    return routeCall(request, parts, runtime, maxBodyBytes);
  };
  return seam;
}

}  // namespace quillmere::gtk
