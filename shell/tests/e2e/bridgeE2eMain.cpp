// Test build of the shell for the bridge services: the same start-up, host, bridge and opener as
// `quillmere`, with the two dialogs answered from a script instead of a person.
// Usage: quillmere-bridge-e2e <scenario.js> <dialog-answers.json> [--timeout-ms N]
//                             [--key-to-every-frame] [--stray-view] [--max-body-bytes N]
// Answers: {"save": ["/chosen/path", {"latin1": "/caf\u00e9/x"}, null, ...], "confirm": [true, ...]},
// used in order; a "latin1" answer is the path's bytes, one per character, as a chooser gives a
// name on disk that is not UTF-8.
// --key-to-every-frame injects the transport, key and all, into every frame whatever its origin.
// --stray-view lets the page open a view the host did not create, on the same web context and
// holding the transport, by reporting {"openStrayView": true, "base"?: address}; the view's page
// (under no policy of the app scheme) first points a <base> element at `base` when given; what
// its call got is then set as `window.__strayReport` in the main page. --max-body-bytes lowers the limit on a
// call's body, so that a test can pass it without sending hundreds of megabytes.
// Every question asked and every page report is printed as one JSON line; a report with
// "done": true ends the run (exit 0) after a last line with the shell's peak memory, as does
// closing the main window; the time-out ends it with exit 3. The page may drive the windows
// (windowDriver.h). A report {"memoryMark": label} prints the peak memory so far instead.
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "core/appOrigin.h"
#include "core/startup.h"
#include "gtk/shellDeps.h"
#include "windowDriver.h"

namespace {

using nlohmann::json;

std::mutex g_outMutex;
void printLine(const json& line) {
  std::lock_guard<std::mutex> lock(g_outMutex);
  std::cout << line.dump(-1, ' ', false, json::error_handler_t::replace) << std::endl;
}

// UTF-8 text whose code points are all below 256, as those bytes.
std::string latin1Bytes(const std::string& text) {
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      bytes += static_cast<char>(c);
    } else if (i + 1 < text.size()) {
      bytes += static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(text[++i]) & 0x3F));
    }
  }
  return bytes;
}

class ScriptedDialogs final : public quillmere::DialogService {
 public:
  explicit ScriptedDialogs(const json& answers) {
    for (const auto& a : answers.value("save", json::array())) saves_.push_back(a);
    for (const auto& a : answers.value("confirm", json::array())) confirms_.push_back(a.get<bool>());
  }
  void chooseSavePath(const quillmere::SaveDialogRequest& request,
                      std::function<void(std::optional<std::string>)> done) override {
    json filters = json::array();
    for (const auto& f : request.filters) filters.push_back({{"name", f.name}, {"extensions", f.extensions}});
    std::optional<std::string> answer;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!saves_.empty()) {
        const json& next = saves_.front();
        if (next.is_string()) answer = next.get<std::string>();
        if (next.is_object() && next.contains("latin1")) answer = latin1Bytes(next["latin1"].get<std::string>());
        saves_.pop_front();
      }
    }
    printLine({{"dialog", "save"},
               {"defaultPath", request.defaultPath.value_or("")},
               {"filters", filters},
               {"answer", answer ? json(*answer) : json(nullptr)}});
    done(answer);
  }
  void confirm(const std::string& message, std::function<void(bool)> done) override {
    bool answer = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!confirms_.empty()) {
        answer = confirms_.front();
        confirms_.pop_front();
      }
    }
    printLine({{"dialog", "confirm"}, {"message", message}, {"answer", answer}});
    done(answer);
  }

 private:
  std::mutex mutex_;
  std::deque<json> saves_;
  std::deque<bool> confirms_;
};

std::string g_scenario;

long peakRssKilobytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

json reportOf(WebKitJavascriptResult* result) {
  char* text = jsc_value_to_json(webkit_javascript_result_get_js_value(result), 0);
  json line = text ? json::parse(text, nullptr, false) : json();
  g_free(text);
  return line;
}

void openStrayView(const quillmere::gtk::ViewParts& parts, const std::string& base);

// `parts` is the main view's, when the page may open a stray view.
void onReport(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer parts) {
  json line = reportOf(result);
  if (parts && line.is_object() && line.value("openStrayView", false)) {
    openStrayView(*static_cast<const quillmere::gtk::ViewParts*>(parts), line.value("base", ""));
    return;
  }
  // A mark: the shell's peak memory so far, under the page's label.
  if (line.is_object() && line.contains("memoryMark")) {
    printLine({{"memoryMark", line["memoryMark"]}, {"peakKb", peakRssKilobytes()}});
    return;
  }
  printLine(line);
  if (line.is_object() && line.value("done", false)) {
    printLine({{"peakRssKb", peakRssKilobytes()}});
    gtk_main_quit();
  }
}

// The stray view's report goes to the main page, which waits for it.
void onStrayReport(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer mainView) {
  const std::string script = "window.__strayReport = " + reportOf(result).dump() + ";";
  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(mainView), script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

const char* const kStrayScenario = R"js(
  window.__HOST_INTERNALS__.invoke('plugin:dialog|confirm', { message: 'from a stray view' })
    .then((value) => ({ value }), (error) => ({ error: String(error) }))
    .then((outcome) => window.webkit.messageHandlers.quillmereStray.postMessage(outcome));
)js";

void addScript(WebKitUserContentManager* content, const std::string& source, WebKitUserContentInjectedFrames frames,
               WebKitUserScriptInjectionTime when, bool appOriginOnly) {
  const std::string pattern(quillmere::kAppUserScriptPattern);
  const gchar* allow[] = {pattern.c_str(), nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), frames, when, appOriginOnly ? allow : nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

// A view on the shell's web context that the host never created, holding the key.
void openStrayView(const quillmere::gtk::ViewParts& parts, const std::string& base) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  addScript(content, parts.builder.transportScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, true);
  std::string scenario = kStrayScenario;
  if (!base.empty())
    scenario = "document.head.prepend(Object.assign(document.createElement('base'), { href: " + json(base).dump() +
               " }));\n" + scenario;
  addScript(content, scenario, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, true);
  g_signal_connect(content, "script-message-received::quillmereStray", G_CALLBACK(&onStrayReport), parts.view);
  webkit_user_content_manager_register_script_message_handler(content, "quillmereStray");
  auto* stray = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", parts.webContext, "user-content-manager", content, nullptr));
  g_object_ref_sink(stray);  // lives for the run
  webkit_web_view_load_html(stray, "<!doctype html><title>stray</title>", "app://localhost/stray.html");
}

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  if (!in) return {};
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

int main(int argc, char** argv) {
  long timeoutMs = 60000;
  std::size_t maxBodyBytes = quillmere::kMaxInvokeBodyBytes;
  bool keyToEveryFrame = false, strayView = false;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--timeout-ms" && i + 1 < argc)
      timeoutMs = std::strtol(argv[++i], nullptr, 10);
    else if (arg == "--key-to-every-frame")
      keyToEveryFrame = true;
    else if (arg == "--stray-view")
      strayView = true;
    else if (arg == "--max-body-bytes" && i + 1 < argc)
      maxBodyBytes = std::strtoull(argv[++i], nullptr, 10);
    else
      files.push_back(arg);
  }
  json answers = files.size() == 2 ? json::parse(readAll(files[1]), nullptr, false) : json();
  g_scenario = files.empty() ? "" : readAll(files[0]);
  if (g_scenario.empty() || !answers.is_object()) {
    std::cerr << "usage: quillmere-bridge-e2e <scenario.js> <dialog-answers.json> [--timeout-ms N]\n";
    return 2;
  }

  auto dialogs = std::make_shared<ScriptedDialogs>(answers);
  auto deps = quillmere::gtk::makeShellStartupDeps(
      [timeoutMs, keyToEveryFrame, strayView](quillmere::gtk::GtkHostOptions& options) {
        auto bridgeAttach = options.bridge.attachToView;
        options.bridge.attachToView = [=](const quillmere::gtk::ViewParts& parts) {
          if (bridgeAttach) bridgeAttach(parts);
          if (keyToEveryFrame)
            addScript(parts.content, parts.builder.transportScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, false);
          addScript(parts.content, g_scenario, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, true);
          g_signal_connect(parts.content, "script-message-received::quillmereE2e", G_CALLBACK(&onReport),
                           strayView ? const_cast<quillmere::gtk::ViewParts*>(&parts) : nullptr);
          webkit_user_content_manager_register_script_message_handler(parts.content, "quillmereE2e");
          quillmere::e2e::installWindowDriver(parts.view, parts.content);
          g_timeout_add(
              static_cast<guint>(timeoutMs),
              [](gpointer) -> gboolean {
                printLine({{"timeout", true}});
                std::_Exit(3);
              },
              nullptr);
        };
      },
      dialogs, maxBodyBytes);
  return quillmere::startRoutine([&] { return quillmere::run(deps); });
}
