/*
 * Drives the command bridge from the invoke key to the reply, with fakes in place of the dialogs
 * and the URL launcher. Tests built on Fixture run each task inline, so the reply is there when
 * invoke returns; the worker and host tests wait on futures instead. The services share one
 * WriteScope: a path chosen through the save command becomes writable for a later write_file call
 * on the same bridge, so the order of calls inside a test matters. Refusals are compared by their
 * exact error text, which tells a bad key, a refused command and an unserved command apart.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "core/bridge.h"
#include "core/bridgeHost.h"
#include "core/bridgeServices.h"
#include "core/bridgeWorkers.h"

using namespace quillmere;
using nlohmann::json;

namespace {

// Twenty characters long. The key cases below depend on that: substr(0, 19) is this key with one
// character missing, and another case differs from it only in the last character.
const std::string KEY = "k3Y!k3Y!k3Y!k3Y!k3Y!";

// Answers inside the call itself: done runs before chooseSavePath or confirm returns. An empty
// savePath plays a cancelled dialog, and each request is recorded so that a test can check what
// reached the dialog.
struct FakeDialogs : DialogService {
  std::optional<std::string> savePath;
  bool confirmAnswer = false;
  std::vector<SaveDialogRequest> saveRequests;
  std::vector<std::string> confirmMessages;
  void chooseSavePath(const SaveDialogRequest& r, std::function<void(std::optional<std::string>)> done) override {
    saveRequests.push_back(r);
    done(savePath);
  }
  void confirm(const std::string& message, std::function<void(bool)> done) override {
    confirmMessages.push_back(message);
    done(confirmAnswer);
  }
};

// Records each address before answering. A returned text is an error message and nullopt means
// success, so the default lets launches succeed.
struct FakeLauncher : UrlLauncher {
  std::vector<std::string> launched;
  std::optional<std::string> failure;
  std::optional<std::string> launch(const std::string& url) override {
    launched.push_back(url);
    return failure;
  }
};

// The fakes, the scope and the counter are declared before the bridge. They are therefore
// constructed by the time it starts and outlive it on destruction, which matters because its task
// runner touches tasksRun.
struct Fixture {
  FakeDialogs dialogs;
  FakeLauncher launcher;
  WriteScope scope;
  int tasksRun = 0;
  Bridge bridge{KEY, mainWindowPermissions(), [this](BridgeTask t) {
                  ++tasksRun;
                  t();
                }};
  Fixture() { registerBridgeServices(bridge, {dialogs, launcher, scope, systemFileOps()}); }

  // Sends one command as a complete request; the defaults describe a correctly keyed call from a
  // permitted site, so a test names only what it wants to vary.
  BridgeResult call(const std::string& command, InvokeBody body = InvokeBody::fromJson(json::object()),
                    std::map<std::string, std::string> headers = {}, std::string key = KEY,
                    CallSite site = {"main", "main", true}) {
    InvokeRequest r{std::move(key), command, std::move(site), std::move(body), std::move(headers)};
    std::optional<BridgeResult> out;
    // The callback writes to a local by reference, which works only because the runner is inline.
    // If the bridge did not answer before invoke returned, the expectation below would fail, and
    // the caller would get a "no reply" failure instead of reading an empty optional.
    bridge.invoke(std::move(r), [&](BridgeResult res) { out = std::move(res); });
    EXPECT_TRUE(out.has_value()) << command;
    return out.value_or(BridgeResult::failure("no reply"));
  }
};

}  // namespace

// Three different outcomes are told apart by text. A command missing from the permission tables,
// or called from a site whose last field is false, is "not allowed by ACL"; one that is permitted
// but has no handler is "not found"; a bad key gives the key error whatever the command is.
TEST(Bridge, ChecksTheKeyThenTheTablesThenTheCommand) {
  struct Case {
    const char* name;
    std::string key;
    std::string command;
    CallSite site;
    std::string error;  // empty: the command ran
  } cases[] = {
      {"granted and served", KEY, "plugin:dialog|confirm", {"main", "main", true}, ""},
      {"granted, nobody serves it",
       KEY,
       "plugin:fs|remove",
       {"main", "main", true},
       "Command plugin:fs|remove not found"},
      {"granted built-in group",
       KEY,
       "plugin:window|title",
       {"main", "main", true},
       "Command plugin:window|title not found"},
      {"refused",
       KEY,
       "plugin:dialog|message",
       {"main", "main", true},
       "Command plugin:dialog|message not allowed by ACL"},
      {"unknown",
       KEY,
       "plugin:shell|execute",
       {"main", "main", true},
       "Command plugin:shell|execute not allowed by ACL"},
      {"foreign page",
       KEY,
       "plugin:dialog|confirm",
       {"main", "main", false},
       "Command plugin:dialog|confirm not allowed by ACL"},
      {"no key", "", "plugin:dialog|confirm", {"main", "main", true}, INVALID_INVOKE_KEY_ERROR},
      {"wrong key", "k3Y!k3Y!k3Y!k3Y!k3Y?", "plugin:dialog|confirm", {"main", "main", true}, INVALID_INVOKE_KEY_ERROR},
      {"key with a tail", KEY + "x", "plugin:dialog|confirm", {"main", "main", true}, INVALID_INVOKE_KEY_ERROR},
      {"key prefix", KEY.substr(0, 19), "plugin:dialog|confirm", {"main", "main", true}, INVALID_INVOKE_KEY_ERROR},
      // The key is checked before the tables: a wrong key learns nothing about them.
      {"wrong key, refused command", "nope", "plugin:dialog|message", {"main", "main", true}, INVALID_INVOKE_KEY_ERROR},
  };
  for (auto& c : cases) {
    // A new fixture for each case, so the dialog and task counts start from zero.
    Fixture f;
    BridgeResult r = f.call(c.command, InvokeBody::fromJson({{"message", "Sure?"}}), {}, c.key, c.site);
    EXPECT_EQ(r.ok, c.error.empty()) << c.name;
    EXPECT_EQ(r.error, c.error) << c.name;
    // A refused call must have no side effect: the dialog is never shown. The count is one for the
    // single case that is both granted and served.
    EXPECT_EQ(f.dialogs.confirmMessages.size(), c.error.empty() ? 1u : 0u) << c.name;
    EXPECT_EQ(f.tasksRun, c.error.empty() ? 1 : 0) << c.name;  // only checked calls reach the pool
  }
}

TEST(Bridge, ConstantTimeEqualsComparesWholeKeys) {
  EXPECT_TRUE(constantTimeEquals("abc", "abc"));
  EXPECT_FALSE(constantTimeEquals("abc", "abd"));
  EXPECT_FALSE(constantTimeEquals("abc", "ab"));
  // The explicit length keeps the trailing zero byte in the view. Without it the view would end at
  // that byte and compare equal to "abc".
  EXPECT_FALSE(constantTimeEquals("abc", std::string_view("abc\0", 4)));
  EXPECT_FALSE(constantTimeEquals("ab", "abc"));
  EXPECT_FALSE(constantTimeEquals("", "a"));
}

// Follows one fixture through a cancelled save, a completed save and then the writes, because the
// grant made by the save lives in the fixture's scope.
TEST(BridgeServices, SaveGrantsTheChosenPathOnlyAndConfirmAnswersAsTheDialog) {
  // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
  // string literal.
  char pattern[] = "/tmp/quillmere-bridge-XXXXXX";
  std::filesystem::path dir = mkdtemp(pattern);
  const std::string chosen = (dir / "live-sculpt-export-a.png").string();
  Fixture f;

  // Cancel: null, and nothing becomes writable.
  f.dialogs.savePath = std::nullopt;
  // The nested braces matter: the outer pair around the filter makes a list holding one object,
  // which is why exactly one filter is expected in the recorded request.
  json options = {
      {"options",
       {{"defaultPath", "live-sculpt-export-a.png"}, {"filters", {{{"name", "PNG Image"}, {"extensions", {"png"}}}}}}}};
  BridgeResult r = f.call("plugin:dialog|save", InvokeBody::fromJson(options));
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(r.value.is_null());
  ASSERT_EQ(f.dialogs.saveRequests.size(), 1u);
  EXPECT_EQ(f.dialogs.saveRequests[0].defaultPath, "live-sculpt-export-a.png");
  ASSERT_EQ(f.dialogs.saveRequests[0].filters.size(), 1u);
  EXPECT_EQ(f.dialogs.saveRequests[0].filters[0].name, "PNG Image");
  EXPECT_EQ(f.dialogs.saveRequests[0].filters[0].extensions, std::vector<std::string>{"png"});
  // The body carries nothing but the file's bytes, so the path and the options travel as headers.
  auto write = [&](const std::string& path) {
    return f.call("plugin:fs|write_file", InvokeBody::fromBytes({1, 2, 3}), {{"path", path}, {"options", "undefined"}});
  };
  // The suggested name was in the request, but only a path returned by the dialog grants anything.
  EXPECT_EQ(write(chosen).error, "forbidden path: " + chosen);

  f.dialogs.savePath = chosen;
  r = f.call("plugin:dialog|save", InvokeBody::fromJson(options));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value, chosen);
  EXPECT_TRUE(write(chosen).ok);
  // The grant covers one file, not its folder, so a neighbour in the same directory is still
  // refused.
  EXPECT_EQ(write((dir / "sibling.png").string()).error, "forbidden path: " + (dir / "sibling.png").string());
  EXPECT_FALSE(std::filesystem::exists(dir / "sibling.png"));

  // savePath still holds a valid answer here, so the failure can come only from the malformed
  // options.
  EXPECT_EQ(f.call("plugin:dialog|save", InvokeBody::fromJson({{"options", {{"filters", "png"}}}})).error,
            "invalid save dialog options: `filters` must be a list");

  // Declining is a successful reply whose value is false, not an error, so r.ok holds for both
  // answers.
  for (bool answer : {true, false}) {
    f.dialogs.confirmAnswer = answer;
    r = f.call("plugin:dialog|confirm", InvokeBody::fromJson({{"message", "You have unsaved changes. Continue?"}}));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.value, answer);
  }
  EXPECT_EQ(f.dialogs.confirmMessages.back(), "You have unsaved changes. Continue?");
  std::filesystem::remove_all(dir);
}

TEST(BridgeServices, OpenUrlHandsOnlyScopedAddressesToTheSystem) {
  struct Case {
    const char* url;
    bool launched;
  } cases[] = {
      {"https://example.com/help/user-manual.html", true},
      {"http://example.com", true},
      {"mailto:a@example.com", true},
      {"tel:123", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"data:text/plain,x", false},
      {"manual", false},
  };
  for (const auto& c : cases) {
    Fixture f;
    BridgeResult r = f.call("plugin:opener|open_url", InvokeBody::fromJson({{"url", c.url}}));
    EXPECT_EQ(r.ok, c.launched) << c.url;
    // The refusal repeats the address. For "manual" the expected text is "Not allowed to open url
    // manual".
    EXPECT_EQ(r.error, c.launched ? "" : std::string("Not allowed to open url ") + c.url);
    // Comparing the whole list proves that an admitted address is launched once and unchanged, and
    // that a refused one never reaches the launcher.
    EXPECT_EQ(f.launcher.launched, c.launched ? std::vector<std::string>{c.url} : std::vector<std::string>{});
  }
  Fixture f;
  // A scoped address can still fail in the launcher; its text must come back unaltered as the
  // error of the reply.
  f.launcher.failure = "Operation not supported";
  EXPECT_EQ(f.call("plugin:opener|open_url", InvokeBody::fromJson({{"url", "https://a.example"}})).error,
            "Operation not supported");
}

TEST(BridgeWorkers, CommandsRunOffTheCallingThread) {
  FakeDialogs dialogs;
  FakeLauncher launcher;
  WriteScope scope;
  std::thread::id caller = std::this_thread::get_id();
  // Declared outside the block, as are the fakes, so they still exist while the bridge and then
  // the pool are destroyed.
  std::promise<std::thread::id> ranOn;
  {
    WorkerPool pool(2);
    Bridge bridge(KEY, mainWindowPermissions(), [&](BridgeTask t) { pool.post(std::move(t)); });
    registerBridgeServices(bridge, {dialogs, launcher, scope, systemFileOps()});
    bridge.invoke({KEY, "plugin:dialog|confirm", {"main", "main", true}, InvokeBody::fromJson({{"message", "m"}}), {}},
                  [&](BridgeResult) { ranOn.set_value(std::this_thread::get_id()); });
    auto future = ranOn.get_future();
    // The bounded wait turns a lost reply into a test failure instead of a hang.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_NE(future.get(), caller);
  }
}

TEST(BridgeHost, PluginsAndScriptsAreThoseTheHostInjects) {
  // The sample key mixes punctuation, and it must appear in the script character for character,
  // with no placeholder left.
  const std::string script = renderBridgeTransportScript("Ab.c-D:e+F=g^h!i/j*k?");
  EXPECT_EQ(script.find("__QUILLMERE_INVOKE_KEY__"), std::string::npos);
  EXPECT_NE(script.find("const KEY = \"Ab.c-D:e+F=g^h!i/j*k?\";"), std::string::npos);
  EXPECT_EQ(bridgeGlobalPageScripts().size(), 4u);

  FakeDialogs dialogs;
  FakeLauncher launcher;
  BridgeRuntime runtime(dialogs, launcher, 1);
  std::vector<PluginSpec> specs;
  // pluginSpecs returns factories, so each one has to be called to get the spec itself.
  for (auto& make : runtime.pluginSpecs()) specs.push_back(make());
  ASSERT_EQ(specs.size(), 3u);
  EXPECT_EQ(specs[0].name, "dialog");
  EXPECT_EQ(specs[1].name, "fs");
  EXPECT_EQ(specs[2].name, "opener");
  EXPECT_TRUE(specs[0].pageScript && specs[0].pageScript->find("window.confirm") != std::string::npos);
  EXPECT_FALSE(specs[1].pageScript.has_value());
  EXPECT_TRUE(specs[2].pageScript && specs[2].pageScript->find("'click'") != std::string::npos);
  EXPECT_THROW(specs[0].setup(), std::logic_error);  // the bridge must start first

  // Each setup serves its own plug-in's commands and no other.
  runtime.start(KEY, mainWindowPermissions());
  specs[0].setup();
  // The reply may come from another thread, so the call blocks on a future. That wait also keeps
  // the captured promise alive until it has been set.
  auto call = [&](const char* command, json payload) {
    std::promise<BridgeResult> done;
    runtime.invoke({KEY, command, {"main", "main", true}, InvokeBody::fromJson(std::move(payload)), {}},
                   [&](BridgeResult r) { done.set_value(std::move(r)); });
    return done.get_future().get();
  };
  dialogs.confirmAnswer = true;
  EXPECT_EQ(call("plugin:dialog|confirm", {{"message", "m"}}).value, true);
  EXPECT_EQ(call("plugin:opener|open_url", {{"url", "https://a.example"}}).error,
            "Command plugin:opener|open_url not found");
  // The same call that was "not found" now succeeds, so a plug-in can be set up after the bridge
  // has started and has already served calls.
  specs[2].setup();
  EXPECT_TRUE(call("plugin:opener|open_url", {{"url", "https://a.example"}}).ok);
}
