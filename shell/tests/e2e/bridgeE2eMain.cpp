// Test build of the shell for the bridge services: the same start-up, host, bridge and opener as
// `quillmere`, with the two dialogs answered from a script instead of a person.
// Usage: quillmere-bridge-e2e <scenario.js> <dialog-answers.json> [--timeout-ms N]
// Answers: {"save": ["/chosen/path", null, ...], "confirm": [true, false, ...]}, used in order.
// Every question asked and every page report is printed as one JSON line; a report with
// "done": true ends the run (exit 0); the time-out ends it with exit 3.
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/appOrigin.h"
#include "core/startup.h"
#include "gtk/shellDeps.h"

namespace {

using nlohmann::json;

std::mutex g_outMutex;
void printLine(const json& line) {
  std::lock_guard<std::mutex> lock(g_outMutex);
  std::cout << line.dump() << std::endl;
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
        if (saves_.front().is_string()) answer = saves_.front().get<std::string>();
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

void onReport(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  char* text = jsc_value_to_json(webkit_javascript_result_get_js_value(result), 0);
  json line = text ? json::parse(text, nullptr, false) : json();
  g_free(text);
  printLine(line);
  if (line.is_object() && line.value("done", false)) gtk_main_quit();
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
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--timeout-ms" && i + 1 < argc)
      timeoutMs = std::strtol(argv[++i], nullptr, 10);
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
      [timeoutMs](quillmere::gtk::GtkHostOptions& options) {
        auto bridgeAttach = options.bridge.attachToView;
        options.bridge.attachToView = [bridgeAttach, timeoutMs](const quillmere::gtk::ViewParts& parts) {
          if (bridgeAttach) bridgeAttach(parts);
          const std::string pattern(quillmere::kAppUserScriptPattern);
          const gchar* allow[] = {pattern.c_str(), nullptr};
          WebKitUserScript* script = webkit_user_script_new(g_scenario.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, allow, nullptr);
          webkit_user_content_manager_add_script(parts.content, script);
          webkit_user_script_unref(script);
          g_signal_connect(parts.content, "script-message-received::quillmereE2e", G_CALLBACK(&onReport), nullptr);
          webkit_user_content_manager_register_script_message_handler(parts.content, "quillmereE2e");
          g_timeout_add(
              static_cast<guint>(timeoutMs),
              [](gpointer) -> gboolean {
                printLine({{"timeout", true}});
                std::_Exit(3);
              },
              nullptr);
        };
      },
      dialogs);
  return quillmere::startRoutine([&] { return quillmere::run(deps); });
}
