#include "gtk/gtkHost.h"

#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/appIcon.h"
#include "core/appOrigin.h"
#include "core/assetServing.h"
#include "core/helpPages.h"
#include "core/report.h"
#include "gtk/glibPtr.h"
#include "gtk/helpWindows.h"
#include "gtk/mainThread.h"

namespace quillmere::gtk {

namespace {

GObjectPtr<GdkPixbuf> pixbufFromRgba(const std::vector<std::uint8_t>& rgba, int size) {
  // The pixbuf keeps its own copy of the pixels.
  GBytesPtr bytes(g_bytes_new(rgba.data(), rgba.size()));
  return GObjectPtr<GdkPixbuf>(
      gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, size, size, size * 4));
}

GBytesPtr bytesFromVector(std::vector<std::uint8_t>&& body) {
  auto* owned = new std::vector<std::uint8_t>(std::move(body));
  return GBytesPtr(g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, owned));
}

void finishWithText(WebKitURISchemeRequest* request, int status, const std::string& text) {
  GBytesPtr bytes(g_bytes_new(text.data(), text.size()));
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  GObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), text.size()));
  webkit_uri_scheme_response_set_status(response.get(), status, nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), "text/plain");
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

const char* terminationText(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED: return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return "exceeded the memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: return "terminated by the host";
  }
  return "terminated";
}

class GtkPlatform final : public HostPlatform {
 public:
  explicit GtkPlatform(GtkHostOptions options) : options_(std::move(options)) {}
  // By now the bridge has stopped; what its last calls handed to the main thread runs here, so
  // that their replies and the handles they hold end on this thread.
  ~GtkPlatform() override { drainMainThreadTasks(); }

  void createEventLoop(const HostBuilder& builder, const HostContext& context) override {
    builder_ = &builder;
    context_ = &context;
    // Before GTK opens the display, so that the window's class matches the desktop file.
    g_set_prgname(context.identifier.c_str());
    g_set_application_name(context.productName.c_str());
    if (!initToolkit()) throw std::runtime_error("cannot open display");

    webContext_.reset(webkit_web_context_new());
    webkit_web_context_register_uri_scheme(webContext_.get(), std::string(kAppScheme).c_str(), &onAppRequest, this,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(webContext_.get());
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAppScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kAppScheme).c_str());
    helpWindows_.emplace(context.assets, context.productName, [this](GtkWindow* window) { setIcons(window); });
  }

  // The built-in groups' keys are granted, but this host serves none of them: they answer
  // "not found".
  void registerBuiltinCommands() override {}

  void createWindow(const WindowSettings& settings) override {
    auto* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window, settings.title.c_str());
    gtk_window_set_default_size(window, static_cast<int>(settings.width), static_cast<int>(settings.height));
    gtk_window_set_resizable(window, settings.resizable);
    gtk_window_set_decorated(window, settings.decorations);
    gtk_window_set_deletable(window, settings.closable);
    gtk_window_set_keep_above(window, settings.alwaysOnTop);
    gtk_window_set_keep_below(window, settings.alwaysOnBottom);
    gtk_window_set_skip_taskbar_hint(window, settings.skipTaskbar);
    gtk_window_set_accept_focus(window, settings.focusable);
    if (settings.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    setIcons(window);

    GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
    addPageScripts(content.get());

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", webContext_.get(),
                                              "user-content-manager", content.get(), nullptr));
    WebKitSettings* webSettings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_javascript(webSettings, settings.pageScripts);
    webkit_settings_set_enable_developer_extras(webSettings, settings.devtools);

    g_signal_connect(view, "decide-policy", G_CALLBACK(&onDecidePolicy), this);
    g_signal_connect(view, "create", G_CALLBACK(&onCreate), &*helpWindows_);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(&onWebProcessTerminated), nullptr);
    g_signal_connect(view, "script-dialog", G_CALLBACK(&onScriptDialog), this);
    g_signal_connect(view, "close", G_CALLBACK(&onViewClose), this);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

    ++openWindows_;
    g_signal_connect(window, "delete-event", G_CALLBACK(&onDeleteEvent), this);
    g_signal_connect(window, "destroy", G_CALLBACK(&onWindowDestroyed), this);

    views_.push_back(ViewParts{settings.label, window, view, content.get(), webContext_.get(), *builder_, *context_});
    contents_.push_back(std::move(content));
    if (options_.bridge.attachToView) options_.bridge.attachToView(views_.back());

    if (options_.loadPage)
      options_.loadPage(view);
    else
      webkit_web_view_load_uri(view, (std::string(kAppOrigin) + "/" + settings.url).c_str());

    if (settings.maximized) gtk_window_maximize(window);
    if (settings.fullscreen) gtk_window_fullscreen(window);
    if (settings.visible) {
      gtk_widget_show_all(GTK_WIDGET(window));
      if (settings.focus) gtk_widget_grab_focus(GTK_WIDGET(view));
    }
  }

  int runEventLoop() override {
    if (openWindows_ > 0) gtk_main();
    return 0;
  }

 private:
  void setIcons(GtkWindow* window) {
    const WindowIcon& icon = context_->defaultWindowIcon;
    std::vector<GObjectPtr<GdkPixbuf>> pixbufs;
    pixbufs.push_back(pixbufFromRgba(icon.rgba, icon.width));
    for (int size : {32, 48}) pixbufs.push_back(pixbufFromRgba(drawAppIcon(size), size));
    GList* list = nullptr;
    for (auto& p : pixbufs) list = g_list_append(list, p.get());
    gtk_window_set_icon_list(window, list);  // takes its own references
    g_list_free(list);
  }

  // The bridge transport first, then the global API scripts, then each plug-in's script.
  void addPageScripts(WebKitUserContentManager* content) {
    std::vector<const std::string*> scripts;
    if (!builder_->transportScript.empty()) scripts.push_back(&builder_->transportScript);
    if (context_->security.globalApiExposure)
      for (const auto& s : context_->globalPageScripts) scripts.push_back(&s);
    for (const Plugin& plugin : builder_->plugins.plugins())
      if (plugin.pageScript && !plugin.pageScript->empty()) scripts.push_back(&*plugin.pageScript);

    // Scripts go into every frame, but only frames of the app origin run them, and no help page:
    // a help window shares its opener's content manager, and gets no bridge.
    const std::string pattern(kAppUserScriptPattern), helpPages(kHelpPagesScriptPattern);
    const gchar* allow[] = {pattern.c_str(), nullptr};
    const gchar* block[] = {helpPages.c_str(), nullptr};
    for (const std::string* source : scripts) {
      WebKitUserScript* script = webkit_user_script_new(source->c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, block);
      webkit_user_content_manager_add_script(content, script);
      webkit_user_script_unref(script);
    }
  }

  // Null for a view this host did not create: nothing it sends is credited to a window.
  const ViewParts* partsFor(WebKitWebView* view) const {
    for (const auto& p : views_)
      if (p.view == view) return &p;
    return nullptr;
  }

  static void onAppRequest(WebKitURISchemeRequest* request, gpointer data) {
    // Every step that could throw comes before the request is finished or handed on.
    if (!runGuarded("app request", [&] { static_cast<GtkPlatform*>(data)->answer(request); }))
      finishWithText(request, 500, "the shell failed to answer this request");
  }

  // Finishes the request, or hands it to the bridge, which finishes it.
  void answer(WebKitURISchemeRequest* request) {
    const gchar* rawMethod = webkit_uri_scheme_request_get_http_method(request);
    const std::string method = rawMethod ? rawMethod : "GET";
    if (method != "GET" && method != "HEAD") {
      const ViewParts* parts = partsFor(webkit_uri_scheme_request_get_web_view(request));
      if (!parts) return finishWithText(request, 403, "refused: the request came from no window of this shell");
      if (options_.bridge.routeRequest && options_.bridge.routeRequest(request, *parts)) return;
      return finishWithText(request, 405, "method not allowed: " + method);
    }

    AssetResponse answer =
        serveAssetRequest(context_->assets, pathOfUri(webkit_uri_scheme_request_get_uri(request)), kAppOrigin);
    const gsize size = answer.body.size();
    GBytesPtr bytes = bytesFromVector(std::move(answer.body));
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
    GObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), size));
    webkit_uri_scheme_response_set_status(response.get(), answer.status, nullptr);
    webkit_uri_scheme_response_set_content_type(response.get(), answer.contentType.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", answer.contentType.c_str());
    soup_message_headers_replace(headers, "Access-Control-Allow-Origin", answer.allowOrigin.c_str());
    soup_message_headers_replace(headers, "Content-Security-Policy", std::string(kAppContentSecurityPolicy).c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response.get());
  }

  // Pages of the app only, and a help page only at its own address, where the bridge scripts'
  // block list keeps the bridge out of it; a new window only for a help page, which "create" then opens.
  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer self) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* platform = static_cast<GtkPlatform*>(self);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    bool allowed = false;
    runGuarded("navigation", [&] {
      if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
        allowed = uri && isAppPageUri(uri) && !isDisguisedHelpPage(uri, platform->context_->assets);
      else
        allowed = platform->helpWindows_->admits(uri);
    });
    if (allowed) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  static GtkWidget* onCreate(WebKitWebView* view, WebKitNavigationAction* action, gpointer help) {
    GtkWidget* created = nullptr;
    runGuarded("new window", [&] {
      created = static_cast<HelpWindows*>(help)->open(
          view, webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
    });
    return created;
  }

  // The close button asks the page first, as leaving it would: its beforeunload handler asks to
  // stay when it holds unsaved work, and then the shell asks its own question. WebKit's own close
  // path closes a page that does not answer within a moment, asked or not, and a page that is
  // free when the request comes may be busy a moment later; so the page is asked in a script of
  // ours, which waits for the page however long it is busy. A second request before the page has
  // answered asks the user whether to close a busy workspace anyway, which is how a page that never
  // answers still lets its window go, and a busy one never loses its work unasked.
  static gboolean onDeleteEvent(GtkWidget* window, GdkEvent*, gpointer self) {
    auto* platform = static_cast<GtkPlatform*>(self);
    WebKitWebView* view = nullptr;
    for (const auto& p : platform->views_)
      if (GTK_WIDGET(p.window) == window) view = p.view;
    if (!view) return FALSE;
    auto it = platform->closing_.find(view);
    if (it == platform->closing_.end()) {
      if (!webkit_web_view_get_is_web_process_responsive(view)) {
        platform->tryClose(view);
        return TRUE;
      }
      platform->closing_[view] = {Closing::WaitingForPage};
      // The isolated world keeps the page's own scripts out of the asking.
      webkit_web_view_evaluate_javascript(view, kAsksToStayScript, -1, "quillmere-close", nullptr, nullptr,
                                          &onPageAnswered, new std::weak_ptr<GtkPlatform*>(platform->alive_));
      return TRUE;
    }
    if (it->second.phase == Closing::WaitingForPage) {
      if (!platform->options_.confirmLeave) {
        platform->tryClose(view);
        return TRUE;
      }
      it->second.phase = Closing::AskingBusy;
      platform->ask(view, kBusyQuestion, &GtkPlatform::answeredBusy);
    }
    return TRUE;  // a request while a question is out asks nothing more
  }

  static constexpr const char* kBusyQuestion = "The workspace is busy. Close it anyway? Any unsaved changes will be lost.";

  // The page's question when it asks to stay, as a string; null when it lets go.
  static constexpr const char* kAsksToStayScript = R"js((() => {
    const event = document.createEvent('BeforeUnloadEvent');
    event.initEvent('beforeunload', false, true);
    window.dispatchEvent(event);
    return event.defaultPrevented || event.returnValue ? String(event.returnValue) : null;
  })())js";

  static void onPageAnswered(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::weak_ptr<GtkPlatform*>> alive(static_cast<std::weak_ptr<GtkPlatform*>*>(data));
    auto* view = WEBKIT_WEB_VIEW(source);
    GError* error = nullptr;  // a page without a process answers at once, with an error
    GObjectPtr<JSCValue> value(webkit_web_view_evaluate_javascript_finish(view, result, &error));
    GErrorPtr owned(error);
    const std::shared_ptr<GtkPlatform*> platform = alive->lock();
    if (!platform) return;
    GtkPlatform* self = *platform;
    auto it = self->closing_.find(view);
    if (it == self->closing_.end()) return;
    std::optional<std::string> question;
    if (value && jsc_value_is_string(value.get())) {
      GCharPtr message(jsc_value_to_string(value.get()));
      question = message ? message.get() : "";
    }
    if (it->second.phase == Closing::AskingBusy) {
      it->second.pageAnswer = std::move(question);  // taken up if the user keeps waiting
      it->second.pageAnswered = true;
      return;
    }
    if (it->second.phase == Closing::WaitingForPage) self->followPage(view, question);
  }

  // The page has answered: it lets go, or asks to stay and the user is asked its question.
  void followPage(WebKitWebView* view, const std::optional<std::string>& question) {
    if (!question || !options_.confirmLeave) return tryClose(view);
    closing_[view] = {Closing::AskingUser};
    ask(view, question->c_str(), &GtkPlatform::answered);
  }

  // Asks the shell's own question; `then` gets the answer on the main thread, if we are still here.
  void ask(WebKitWebView* view, const char* message, void (GtkPlatform::*then)(WebKitWebView*, bool)) {
    const bool asked = runGuarded("close question", [&] {
      options_.confirmLeave(message, [alive = std::weak_ptr<GtkPlatform*>(alive_), view, then](bool leave) {
        runOnMainThread([alive, view, leave, then] {
          if (const std::shared_ptr<GtkPlatform*> platform = alive.lock()) ((*platform)->*then)(view, leave);
        });
      });
    });
    if (!asked) closing_.erase(view);  // nothing was asked: the window stays, and a later close asks
  }

  // The user's answer to the shell's question: the window goes on yes, and stays on no, and a
  // later close asks again.
  void answered(WebKitWebView* view, bool leave) {
    auto it = closing_.find(view);
    if (it == closing_.end() || it->second.phase != Closing::AskingUser) return;
    closing_.erase(it);
    if (leave) destroyWindowOf(view);
  }

  // Yes closes the busy workspace; no goes on waiting for the page, or follows its answer if it came.
  void answeredBusy(WebKitWebView* view, bool leave) {
    auto it = closing_.find(view);
    if (it == closing_.end() || it->second.phase != Closing::AskingBusy) return;
    if (leave) {
      closing_.erase(it);
      return destroyWindowOf(view);
    }
    if (!it->second.pageAnswered) {
      it->second.phase = Closing::WaitingForPage;
      return;
    }
    const std::optional<std::string> question = std::move(it->second.pageAnswer);
    followPage(view, question);
  }

  void destroyWindowOf(WebKitWebView* view) {
    for (const auto& p : views_)
      if (p.view == view) gtk_widget_destroy(GTK_WIDGET(p.window));
  }

  void tryClose(WebKitWebView* view) {
    closing_[view] = {Closing::TryingClose};
    webkit_web_view_try_close(view);
  }

  // The page let its window go after WebKit's close path was taken. The page's own window.close()
  // closes nothing here.
  static void onViewClose(WebKitWebView* view, gpointer self) {
    auto* platform = static_cast<GtkPlatform*>(self);
    auto it = platform->closing_.find(view);
    if (it == platform->closing_.end() || it->second.phase != Closing::TryingClose) return;
    platform->closing_.erase(it);
    platform->destroyWindowOf(view);
  }

  // One question about leaving a page, held until answered; dropped unanswered it answers "stay".
  struct LeaveQuestion {
    GtkPlatform* platform;
    WebKitWebView* view;
    WebKitScriptDialog* dialog;  // a reference of ours
    bool leave = false;
    LeaveQuestion(GtkPlatform* p, WebKitWebView* v, WebKitScriptDialog* d) : platform(p), view(v), dialog(d) {}
    LeaveQuestion(const LeaveQuestion&) = delete;
    LeaveQuestion& operator=(const LeaveQuestion&) = delete;
    ~LeaveQuestion() {
      webkit_script_dialog_confirm_set_confirmed(dialog, leave);
      webkit_script_dialog_close(dialog);
      webkit_script_dialog_unref(dialog);
      if (leave) return;
      // The window stays, and a later close asks again.
      auto it = platform->closing_.find(view);
      if (it != platform->closing_.end() && it->second.phase == Closing::TryingClose) platform->closing_.erase(it);
    }
  };

  // Leaving a page that asks to stay: the shell's own question, asked on a later turn, since WebKit
  // lets go of a dialog only once this handler has returned. Until it is answered the page waits.
  static gboolean onScriptDialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer self) {
    auto* platform = static_cast<GtkPlatform*>(self);
    if (webkit_script_dialog_get_dialog_type(dialog) != WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM ||
        !platform->options_.confirmLeave)
      return FALSE;
    const gchar* message = webkit_script_dialog_get_message(dialog);
    auto question = std::make_shared<LeaveQuestion>(platform, view, webkit_script_dialog_ref(dialog));
    runOnNextTurn([question, message = std::string(message ? message : "")]() mutable {
      question->platform->options_.confirmLeave(message, [question = std::move(question)](bool leave) mutable {
        // Answered, and let go of, on the main thread.
        runOnMainThread([question = std::move(question), leave] { question->leave = leave; });
      });
    });
    return TRUE;
  }

  static void onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
    std::fprintf(stderr, "web-process-terminated: the page's web process %s\n", terminationText(reason));
    std::fflush(stderr);
  }

  static void onWindowDestroyed(GtkWidget*, gpointer data) {
    auto* self = static_cast<GtkPlatform*>(data);
    if (--self->openWindows_ > 0) return;
    self->helpWindows_->closeAll();  // the help windows go with the main one
    gtk_main_quit();
  }

  GtkHostOptions options_;
  const HostBuilder* builder_ = nullptr;
  const HostContext* context_ = nullptr;
  GObjectPtr<WebKitWebContext> webContext_;
  std::vector<GObjectPtr<WebKitUserContentManager>> contents_;
  std::deque<ViewParts> views_;  // stable addresses: the bridge may keep a pointer
  enum class Closing { WaitingForPage, AskingBusy, AskingUser, TryingClose };
  struct CloseRequest {
    Closing phase;
    bool pageAnswered = false;  // while AskingBusy: the page's answer came, and is in pageAnswer
    std::optional<std::string> pageAnswer = std::nullopt;
  };
  std::map<WebKitWebView*, CloseRequest> closing_;  // views whose window was asked to close, until answered
  std::shared_ptr<GtkPlatform*> alive_ = std::make_shared<GtkPlatform*>(this);  // for callbacks that may outlive us
  int openWindows_ = 0;  // the configured windows; the help windows do not keep the loop running
  std::optional<HelpWindows> helpWindows_;
};

}  // namespace

std::unique_ptr<HostPlatform> makeGtkPlatform(GtkHostOptions options) {
  return std::make_unique<GtkPlatform>(std::move(options));
}

}  // namespace quillmere::gtk
