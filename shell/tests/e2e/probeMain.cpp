// Test build of the shell: the same start-up, host and table as `quillmere`, plus a page script
// (a file given on the command line) that reports to standard output through a message handler
// and may drive the windows (windowDriver.h).
// Usage: quillmere-probe <scenario.js> [--empty] [--timeout-ms N]
// Each message is printed as one JSON line; a message with "done": true ends the run (exit 0),
// the time-out ends it with exit 3. --empty shows an empty document instead of index.html.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "core/appOrigin.h"
#include "core/startup.h"
#include "gtk/shellDeps.h"
#include "windowDriver.h"

namespace {

std::string g_scenario;

long rssKilobytes(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

// The shell and every process below it (the web view's helpers are its children).
long treeRssKilobytes(int pid) {
  long total = rssKilobytes(pid);
  const std::string taskDir = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* dir = opendir(taskDir.c_str())) {
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream children(taskDir + "/" + e->d_name + "/children");
      int child;
      while (children >> child) total += treeRssKilobytes(child);
    }
    closedir(dir);
  }
  return total;
}

void onProbeMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  char* json = jsc_value_to_json(value, 0);
  std::string line = json ? json : "null";
  g_free(json);
  // Memory is taken when the page reports, so the figure belongs to that moment.
  if (!line.empty() && line.back() == '}') {
    const std::string extra = ",\"rssKb\":" + std::to_string(rssKilobytes(getpid())) +
                              ",\"treeRssKb\":" + std::to_string(treeRssKilobytes(getpid())) + "}";
    line.pop_back();
    if (line.size() > 1) line += ',';
    line.append(extra, 1, std::string::npos);
  }
  std::cout << line << std::endl;
  JSCValue* done = jsc_value_object_get_property(value, "done");
  const bool finished = done && jsc_value_is_boolean(done) && jsc_value_to_boolean(done);
  if (done) g_object_unref(done);
  if (finished) gtk_main_quit();
}

}  // namespace

int main(int argc, char** argv) {
  bool empty = false;
  long timeoutMs = 60000;
  std::string scenarioPath;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--empty") empty = true;
    else if (arg == "--timeout-ms" && i + 1 < argc) timeoutMs = std::strtol(argv[++i], nullptr, 10);
    else scenarioPath = arg;
  }
  std::ifstream in(scenarioPath);
  if (!in) {
    std::cerr << "usage: quillmere-probe <scenario.js> [--empty] [--timeout-ms N]\n";
    return 2;
  }
  std::stringstream text;
  text << in.rdbuf();
  g_scenario = text.str();

  auto deps = quillmere::gtk::makeShellStartupDeps([empty, timeoutMs](quillmere::gtk::GtkHostOptions& options) {
    auto bridgeAttach = options.bridge.attachToView;
    options.bridge.attachToView = [bridgeAttach, timeoutMs](const quillmere::gtk::ViewParts& parts) {
      if (bridgeAttach) bridgeAttach(parts);
      const std::string pattern(quillmere::kAppUserScriptPattern);
      const gchar* allow[] = {pattern.c_str(), nullptr};
      WebKitUserScript* script = webkit_user_script_new(g_scenario.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, allow, nullptr);
      webkit_user_content_manager_add_script(parts.content, script);
      webkit_user_script_unref(script);
      g_signal_connect(parts.content, "script-message-received::quillmereProbe", G_CALLBACK(&onProbeMessage),
                       nullptr);
      webkit_user_content_manager_register_script_message_handler(parts.content, "quillmereProbe");
      quillmere::e2e::installWindowDriver(parts.view, parts.content);
      g_timeout_add(static_cast<guint>(timeoutMs), [](gpointer) -> gboolean {
        std::cout << "{\"timeout\":true}" << std::endl;
        std::_Exit(3);
      }, nullptr);
    };
    if (empty)
      options.loadPage = [](WebKitWebView* view) {
        webkit_web_view_load_html(view, "<!doctype html><title>empty</title>", "app://localhost/");
      };
  });
  return quillmere::startRoutine([&] { return quillmere::run(deps); });
}
