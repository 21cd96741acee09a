/*
 * Drives the command bridge in-process, with recording fakes in place of the system dialogs and
 * the URL opener. A call enters through `invoke` as a function that builds the request and a
 * callback that takes the result. Some tests use a fixture whose tasks run inline, so the result
 * can be read as soon as the call returns; others supply threads or a worker pool and wait by a
 * join or a promise. The dialog and file commands are given the same write scope, which is how a
 * path chosen in a save dialog becomes writable. The last tests exercise the pool itself and the
 * runtime that brings pool, plug-ins and page scripts together.
 */
#include "core/bridge.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "core/bridgeRuntime.h"
#include "core/bridgeScripts.h"
#include "core/bridgeServices.h"
#include "core/bridgeWorkers.h"

using namespace quillmere;
using nlohmann::json;

namespace {

// Twenty characters. The key cases rely on that length: `substr(0, 19)` drops just the last one,
// and the wrong key of equal length differs in the last one alone.
const std::string kKey = "k3Y!k3Y!k3Y!k3Y!k3Y!";
// The "foreign page" row keeps both strings and turns only the flag to false, so the flag alone
// gets that call refused.
const CallSite kAppPage{"main", "main", true};

// Answers from preset fields before the method returns, on the calling thread, and records each
// question. With no `savePath` set, the save dialog counts as cancelled.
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

struct FakeLauncher : UrlLauncher {
  std::vector<std::string> launched;
  // Empty means the launch worked; a value becomes the call's error text.
  std::optional<std::string> failure;
  std::optional<std::string> launch(const std::string& url) override {
    // Recorded even when a failure is preset, so the list shows what reached the launcher, not
    // what opened.
    launched.push_back(url);
    return failure;
  }
};

// The defaults make a call that passes the key and origin checks, so a test names only what it
// varies.
InvokeRequest request(std::string command, InvokeBody body = InvokeBody::fromJson(json::object()),
                      std::map<std::string, std::string> headers = {}, std::string key = kKey,
                      CallSite site = kAppPage) {
  return InvokeRequest{std::move(key), std::move(command), std::move(site), std::move(body), std::move(headers)};
}

// The bridge with its tasks run inline, so that every reply has come when invoke returns.
struct Fixture {
  std::shared_ptr<FakeDialogs> dialogs = std::make_shared<FakeDialogs>();
  std::shared_ptr<FakeLauncher> launcher = std::make_shared<FakeLauncher>();
  // Save adds to this scope and `write_file` consults it. With one scope each, a write to the
  // chosen path would stay forbidden.
  std::shared_ptr<WriteScope> scope = std::make_shared<WriteScope>();
  // Returning true tells the bridge that the task was taken; on false it answers with
  // `kNoWorkerError` instead.
  Bridge bridge{kKey, mainWindowPermissions(), [](BridgeTask t) {
                  t();
                  return true;
                }};
  Fixture() {
    registerDialogCommands(bridge, dialogs, scope);
    registerFsCommands(bridge, scope);
    registerOpenerCommands(bridge, launcher);
  }

  // Collects replies in a vector so that none and two both fail the count. The request is copied
  // into the reader, which leaves `r.command` readable for the failure message. Capturing `out` by
  // reference relies on the inline tasks: a reply after the return would write to a dead local.
  BridgeResult call(InvokeRequest r) {
    std::vector<BridgeResult> out;
    bridge.invoke([r] { return r; }, [&](BridgeResult res) { out.push_back(std::move(res)); });
    EXPECT_EQ(out.size(), 1u) << r.command;
    return out.empty() ? BridgeResult::failure("no reply") : out[0];
  }
};

// Removes its folder in the destructor, so a test that leaves early through a failed `ASSERT`
// still cleans up.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    // A writable array, because `mkdtemp` replaces the six X's in place.
    char pattern[] = "/tmp/quillmere-bridge-XXXXXX";
    path = mkdtemp(pattern);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

}  // namespace

// The error tells how far a call got: a bad key hides everything else, a command outside the
// tables is "not allowed", and a granted one that nobody registered is "not found", as with
// `plugin:fs|remove`.
TEST(Bridge, ChecksTheKeyThenTheTablesThenTheCommand) {
  struct Case {
    const char* name;
    std::string key;
    // A `std::string` with an explicit length of 12 in the NUL row; built from a plain C string it
    // would end after `plugin:x`, 8 characters in.
    std::string command;
    CallSite site;
    std::string error;  // empty: the command ran
  } cases[] = {
      {"granted and served", kKey, "plugin:dialog|confirm", kAppPage, ""},
      {"granted, nobody serves it", kKey, "plugin:fs|remove", kAppPage, "Command plugin:fs|remove not found"},
      {"granted built-in group", kKey, "plugin:window|title", kAppPage, "Command plugin:window|title not found"},
      {"refused", kKey, "plugin:dialog|message", kAppPage, "Command plugin:dialog|message not allowed by ACL"},
      {"unknown", kKey, "plugin:shell|execute", kAppPage, "Command plugin:shell|execute not allowed by ACL"},
      {"NUL in the key: the whole key, escaped", kKey, std::string("plugin:x\0y|z", 12), kAppPage,
       "Command plugin:x\\u0000y|z not allowed by ACL"},
      {"foreign page",
       kKey,
       "plugin:dialog|confirm",
       {"main", "main", false},
       "Command plugin:dialog|confirm not allowed by ACL"},
      {"no key", "", "plugin:dialog|confirm", kAppPage, std::string(kInvalidInvokeKeyError)},
      {"wrong key", "k3Y!k3Y!k3Y!k3Y!k3Y?", "plugin:dialog|confirm", kAppPage, std::string(kInvalidInvokeKeyError)},
      {"key with a tail", kKey + "x", "plugin:dialog|confirm", kAppPage, std::string(kInvalidInvokeKeyError)},
      {"key prefix", kKey.substr(0, 19), "plugin:dialog|confirm", kAppPage, std::string(kInvalidInvokeKeyError)},
      // The key is checked before the tables: a wrong key learns nothing about them.
      {"wrong key, refused command", "nope", "plugin:dialog|message", kAppPage, std::string(kInvalidInvokeKeyError)},
  };
  for (auto& c : cases) {
    Fixture f;
    BridgeResult r = f.call(request(c.command, InvokeBody::fromJson({{"message", "Sure?"}}), {}, c.key, c.site));
    EXPECT_EQ(r.ok, c.error.empty()) << c.name;
    EXPECT_EQ(r.error, c.error) << c.name;
    // The error text alone would not show that a refused call stayed away from the dialog, so the
    // questions are counted too. The fixture is new for each row, which keeps the count to this
    // row.
    EXPECT_EQ(f.dialogs->confirmMessages.size(), c.error.empty() ? 1u : 0u) << c.name;
  }
}

TEST(Bridge, ConstantTimeEqualsComparesWholeKeys) {
  EXPECT_TRUE(constantTimeEquals("abc", "abc"));
  EXPECT_FALSE(constantTimeEquals("abc", "abd"));
  EXPECT_FALSE(constantTimeEquals("abc", "ab"));
  // The length of 4 takes in the NUL. A comparison that stopped at the NUL would call these equal.
  EXPECT_FALSE(constantTimeEquals("abc", std::string_view("abc\0", 4)));
  EXPECT_FALSE(constantTimeEquals("ab", "abc"));
  EXPECT_FALSE(constantTimeEquals("", "a"));
}

// Whatever a command does, the page's promise settles exactly once and nothing escapes the worker.
TEST(Bridge, EveryCallIsAnsweredExactlyOnce) {
  // `readerThrows` makes the function that builds the request fail; `workersTakeIt` is what the
  // task runner reports back.
  struct Case {
    const char* name;
    BridgeCommand command;
    bool readerThrows;
    bool workersTakeIt;
    std::string error;  // empty: answered "done"
  } cases[] = {
      {"answers twice",
       [](auto&, auto&, BridgeReply r) { r(BridgeResult::success("done")), r(BridgeResult::failure("second")); }, false,
       true, ""},
      {"throws", [](auto&, auto&, BridgeReply) { throw std::runtime_error("boom"); }, false, true,
       "the call failed: boom"},
      {"drops its reply", [](auto&, auto&, BridgeReply) {}, false, true, std::string(kNoAnswerError)},
      {"reader runs out of memory", [](auto&, auto&, BridgeReply r) { r(BridgeResult::success("done")); }, true, true,
       "the call failed: std::bad_alloc"},
      {"no worker takes it", [](auto&, auto&, BridgeReply r) { r(BridgeResult::success("done")); }, false, false,
       std::string(kNoWorkerError)},
  };
  for (auto& c : cases) {
    std::thread::id ranOn;
    Bridge bridge(kKey, mainWindowPermissions(), [&](BridgeTask t) {
      // An exception that left the task would end the whole test program, since it runs on a plain
      // `std::thread`. The join lets `ranOn` and `replies` be read without a lock once `invoke`
      // returns.
      if (c.workersTakeIt) std::thread([&] { ranOn = std::this_thread::get_id(), t(); }).join();
      // On false the task was never run, so the reply has to come from the bridge itself.
      return c.workersTakeIt;
    });
    // The name must be one the main window's tables grant, or the call would be refused before
    // `c.command` ran.
    bridge.registerCommand("plugin:dialog|confirm", c.command);
    std::vector<BridgeResult> replies;
    bridge.invoke(
        [&c] {
          if (c.readerThrows) throw std::bad_alloc();
          return request("plugin:dialog|confirm");
        },
        [&](BridgeResult r) { replies.push_back(std::move(r)); });
    ASSERT_EQ(replies.size(), 1u) << c.name;
    EXPECT_EQ(replies[0].error, c.error) << c.name;
    if (c.error.empty()) {
      EXPECT_EQ(replies[0].value, "done") << c.name;
    }
    if (c.workersTakeIt) {
      EXPECT_NE(ranOn, std::this_thread::get_id()) << c.name;
    }
  }
}

// A list becomes bytes when each entry is a whole number from 0 to 255, judged by value and not
// spelling: `[1.0, 2e0]` gives 1 and 2. A single entry outside that, such as 300, -1 or 1.5, keeps
// the whole body as JSON. The empty list counts as bytes.
TEST(Bridge, JsonBodiesOfSmallNumbersArriveAsBytes) {
  using Kind = InvokeBody::Kind;
  struct Case {
    const char* text;
    Kind kind;
    // A brace list made up of string-first pairs becomes a JSON object and other brace lists an
    // array, so `{{"message", "m"}}` is an object while `{1, "2"}` is a list.
    json value;  // the bytes as a list, or the JSON
  } cases[] = {
      {"[0,7,255]", Kind::Bytes, {0, 7, 255}},
      {" [1.0, 2e0]", Kind::Bytes, {1, 2}},
      {"[]", Kind::Bytes, json::array()},
      {"[1,2,300]", Kind::Json, {1, 2, 300}},
      {"[1,-1]", Kind::Json, {1, -1}},
      {"[1.5]", Kind::Json, {1.5}},
      {"[[1]]", Kind::Json, json::array({json::array({1})})},
      {"[1,\"2\"]", Kind::Json, {1, "2"}},
      {"{\"message\":\"m\"}", Kind::Json, {{"message", "m"}}},
      {"7", Kind::Json, 7},
  };
  for (const auto& c : cases) {
    InvokeBody body = readJsonBody(c.text);
    EXPECT_EQ(body.kind, c.kind) << c.text;
    if (c.kind == Kind::Bytes)
      EXPECT_EQ(json(body.bytes), c.value) << c.text;
    else
      EXPECT_EQ(body.json, c.value) << c.text;
  }
  // Malformed text throws instead of arriving as some default body; that includes empty text and
  // anything after a complete value.
  for (const char* broken : {"[1,", "[1] x", "", "{"}) EXPECT_THROW(readJsonBody(broken), json::parse_error) << broken;
}

// The cancelled save comes first, while the scope is still empty, so the refused write shows that
// asking alone grants nothing. The same write then succeeds once the path was chosen.
TEST(BridgeServices, SaveGrantsTheChosenPathOnlyAndConfirmAnswersAsTheDialog) {
  TempDir dir;
  const std::string chosen = (dir.path / "live-sculpt-export-a.png").string();
  Fixture f;

  // Cancel: null, and nothing becomes writable.
  f.dialogs->savePath = std::nullopt;
  json options = {
      {"options",
       {{"defaultPath", "live-sculpt-export-a.png"}, {"filters", {{{"name", "PNG Image"}, {"extensions", {"png"}}}}}}}};
  BridgeResult r = f.call(request("plugin:dialog|save", InvokeBody::fromJson(options)));
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(r.value.is_null());
  ASSERT_EQ(f.dialogs->saveRequests.size(), 1u);
  EXPECT_EQ(f.dialogs->saveRequests[0].defaultPath, "live-sculpt-export-a.png");
  ASSERT_EQ(f.dialogs->saveRequests[0].filters.size(), 1u);
  EXPECT_EQ(f.dialogs->saveRequests[0].filters[0].name, "PNG Image");
  EXPECT_EQ(f.dialogs->saveRequests[0].filters[0].extensions, std::vector<std::string>{"png"});
  // The content travels as the body and the path as a header. The `options` header holds the text
  // `undefined`, JavaScript's string for a missing value, and the write must succeed with it.
  auto write = [&](const std::string& path) {
    return f.call(
        request("plugin:fs|write_file", InvokeBody::fromBytes({1, 2, 3}), {{"path", path}, {"options", "undefined"}}));
  };
  EXPECT_EQ(write(chosen).error, "forbidden path: " + chosen);

  f.dialogs->savePath = chosen;
  r = f.call(request("plugin:dialog|save", InvokeBody::fromJson(options)));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value, chosen);
  EXPECT_TRUE(write(chosen).ok);
  const std::string sibling = (dir.path / "sibling.png").string();
  EXPECT_EQ(write(sibling).error, "forbidden path: " + sibling);
  // The refusal has to come before the file is opened for writing, or an empty file would be left
  // behind.
  EXPECT_FALSE(std::filesystem::exists(sibling));

  EXPECT_EQ(f.call(request("plugin:dialog|save", InvokeBody::fromJson({{"options", {{"filters", "png"}}}}))).error,
            "invalid save dialog options: `filters` must be a list");

  // Answering no is still a successful call: `ok` stays true and the value is false.
  for (bool answer : {true, false}) {
    f.dialogs->confirmAnswer = answer;
    r = f.call(
        request("plugin:dialog|confirm", InvokeBody::fromJson({{"message", "You have unsaved changes. Continue?"}})));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.value, answer);
  }
  EXPECT_EQ(f.dialogs->confirmMessages.back(), "You have unsaved changes. Continue?");
}

// The chooser gives the name's bytes as they are on disk, for example in a Latin-1 folder.
TEST(BridgeServices, SaveRefusesAChosenPathThatIsNotUtf8) {
  Fixture f;
  // E9 is é in Latin-1, but in UTF-8 it opens a longer sequence that the slash cannot continue.
  // The error therefore shows U+FFFD, bytes EF BF BD, in its place. The slash also ends the hex
  // escape, which would otherwise swallow following hex digits.
  f.dialogs->savePath = "/tmp/caf\xE9/export.png";
  // Sent with an empty object: the options may be left out, and the dialog is still asked.
  BridgeResult r = f.call(request("plugin:dialog|save"));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "the chosen path is not valid UTF-8: /tmp/caf\xEF\xBF\xBD/export.png");
  EXPECT_EQ(f.scope->folderOf("/tmp/caf\xE9/export.png"), std::nullopt);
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
    BridgeResult r = f.call(request("plugin:opener|open_url", InvokeBody::fromJson({{"url", c.url}})));
    EXPECT_EQ(r.ok, c.launched) << c.url;
    EXPECT_EQ(r.error, c.launched ? "" : std::string("Not allowed to open url ") + c.url);
    // Comparing the whole list shows that an allowed address arrives once and unchanged, and that
    // a refused one never reaches the launcher.
    EXPECT_EQ(f.launcher->launched, c.launched ? std::vector<std::string>{c.url} : std::vector<std::string>{});
  }
  Fixture f;
  // An allowed address that fails to open reports the launcher's own text, not the "Not allowed"
  // refusal.
  f.launcher->failure = "Operation not supported";
  EXPECT_EQ(f.call(request("plugin:opener|open_url", InvokeBody::fromJson({{"url", "https://a.example"}}))).error,
            "Operation not supported");
}

// Dialogs answer on the main thread; granting the path looks at the file system, so it must not.
TEST(BridgeServices, TheGrantRunsOnAWorkerNotWhereTheDialogAnswers) {
  TempDir dir;
  const std::string chosen = (dir.path / "out.png").string();
  // Returns from the question without answering and hands the test a closure that answers when
  // called. The closure holds `this`, so the object must outlive it.
  struct AnsweredLater : DialogService {
    // A promise can be set once, so this dialog serves a single save question.
    std::promise<std::function<void()>> asked;
    void chooseSavePath(const SaveDialogRequest&, std::function<void(std::optional<std::string>)> done) override {
      asked.set_value([done, this] { done(path); });
    }
    void confirm(const std::string&, std::function<void(bool)>) override {}
    std::string path;
  };
  auto dialogs = std::make_shared<AnsweredLater>();
  dialogs->path = chosen;
  auto scope = std::make_shared<WriteScope>();
  auto pool = std::make_shared<WorkerPool>(2);
  Bridge bridge(kKey, mainWindowPermissions(), [pool](BridgeTask t) { return pool->post(std::move(t)); });
  registerDialogCommands(bridge, dialogs, scope);

  std::promise<std::thread::id> replied;
  bridge.invoke([] { return request("plugin:dialog|save"); },
                [&](BridgeResult) { replied.set_value(std::this_thread::get_id()); });
  // `get()` blocks until a worker has asked; the last pair of parentheses then runs the answer on
  // this thread.
  dialogs->asked.get_future().get()();  // this thread plays the main thread
  EXPECT_NE(replied.get_future().get(), std::this_thread::get_id());
  // Read after the reply has come, so the grant is already made. The path counts although the test
  // never creates the file.
  EXPECT_TRUE(scope->folderOf(chosen).has_value());
  // Locals go in reverse order, so `replied` would die before the pool. Joining here matters
  // because a worker may still be leaving `set_value` when `get` returns.
  pool->stop();
}

TEST(BridgeWorkers, AThreadThatCannotStartLeavesTheOthersAndNoneLeavesCallsAnswered) {
  int attempts = 0;
  // The second argument replaces `pthread_create` and, like it, returns an error number. Attempts
  // 1 and 3 start a thread and attempt 2 gives `EAGAIN`, leaving two workers.
  WorkerPool some(3, [&](pthread_t* t, const pthread_attr_t* a, void* (*run)(void*), void* arg) {
    return ++attempts == 2 ? EAGAIN : pthread_create(t, a, run, arg);
  });
  std::atomic<int> ran{0};
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(some.post([&] { ++ran; }));
  some.stop();  // joins the two that started, and only those
  EXPECT_EQ(ran, 8);
  // After `stop`, `post` returns false, which the bridge's task runner passes on as "not taken".
  EXPECT_FALSE(some.post([] {}));

  // Here no thread starts at all. `start` must still return, and the reply is there when `invoke`
  // returns, since nothing below waits for it.
  BridgeRuntime runtime(std::make_shared<FakeDialogs>(), std::make_shared<FakeLauncher>(), 2,
                        [](pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) { return EAGAIN; });
  runtime.start(kKey, mainWindowPermissions());
  std::vector<BridgeResult> replies;
  runtime.invoke([] { return request("plugin:dialog|confirm"); }, [&](BridgeResult r) { replies.push_back(r); });
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].error, kNoWorkerError);
}

TEST(BridgeWorkers, StopRunsWhatIsQueuedAndATaskThatThrowsStopsNothing) {
  WorkerPool pool(1);
  std::atomic<int> ran{0};
  // Posted first to a pool of one thread, so the same worker has to survive the exception for the
  // other tasks to run.
  ASSERT_TRUE(pool.post([] { throw std::runtime_error("a task failed"); }));
  // Each task sleeps a millisecond, about 20 ms in all, so `stop` is expected to arrive while
  // tasks are still queued.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(pool.post([&] { usleep(1000), ++ran; }));
  pool.stop();
  EXPECT_EQ(ran, 20);
}

TEST(BridgeRuntime, PluginsAndScriptsAreThoseTheHostInjects) {
  // The key mixes in punctuation to show that it lands between the quotes of `KEY` unchanged.
  const std::string script = renderBridgeTransportScript("Ab.c-D:e+F=g^h!i/j*k?");
  EXPECT_EQ(script.find("__QUILLMERE_INVOKE_KEY__"), std::string::npos);
  EXPECT_NE(script.find("const KEY = \"Ab.c-D:e+F=g^h!i/j*k?\";"), std::string::npos);
  EXPECT_NE(script.find("const ROUTE = \"app://localhost/__quillmere/invoke\";"), std::string::npos);
  EXPECT_EQ(bridgeGlobalPageScripts().size(), 4u);

  auto dialogs = std::make_shared<FakeDialogs>();
  BridgeRuntime runtime(dialogs, std::make_shared<FakeLauncher>(), 1);
  std::vector<PluginSpec> specs;
  // `pluginSpecs` gives factories, each called once here. The setups below pick plug-ins by index,
  // so they depend on the order checked next.
  for (auto& make : runtime.pluginSpecs()) specs.push_back(make());
  ASSERT_EQ(specs.size(), 3u);
  EXPECT_EQ(specs[0].name, "dialog");
  EXPECT_EQ(specs[1].name, "fs");
  EXPECT_EQ(specs[2].name, "opener");
  EXPECT_TRUE(specs[0].pageScript && specs[0].pageScript->find("window.confirm") != std::string::npos);
  EXPECT_FALSE(specs[1].pageScript.has_value());
  EXPECT_TRUE(specs[2].pageScript && specs[2].pageScript->find("'click'") != std::string::npos);
  // The same `setup` is called again after `start` and must then work, so the early failure may
  // not spoil the spec.
  EXPECT_THROW(specs[0].setup(), std::logic_error);  // the bridge must start first

  // Each setup serves its own plug-in's commands and no other.
  runtime.start(kKey, mainWindowPermissions());
  specs[0].setup();
  // Replies come from the runtime's worker, so this waits on a promise; the captured references
  // stay valid because `get` blocks until the reply.
  auto call = [&](const char* command, json payload) {
    std::promise<BridgeResult> done;
    runtime.invoke([&] { return request(command, InvokeBody::fromJson(payload)); },
                   [&](BridgeResult r) { done.set_value(std::move(r)); });
    return done.get_future().get();
  };
  dialogs->confirmAnswer = true;
  EXPECT_EQ(call("plugin:dialog|confirm", {{"message", "m"}}).value, true);
  // Granted by the tables but not yet served, hence "not found" and not "not allowed". The same
  // call succeeds once the opener's setup has run.
  EXPECT_EQ(call("plugin:opener|open_url", {{"url", "https://a.example"}}).error,
            "Command plugin:opener|open_url not found");
  specs[2].setup();
  EXPECT_TRUE(call("plugin:opener|open_url", {{"url", "https://a.example"}}).ok);
}
