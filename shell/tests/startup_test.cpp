/*
 * Drives the host's start from plugin building to the end of the event loop, with fakes in place
 * of the window system. fakeDeps fills a StartupDeps whose callbacks write to a shared Recorder,
 * and run works through them, so the order of the log is the order of the start. One test puts a
 * real BridgeRuntime behind the fakes to check how calls still queued at closing time are
 * finished. The failure cases each run in a child process, because what they check is its exit
 * status and standard error.
 */
#include "core/startup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>

#include "core/invokeKey.h"

using namespace quillmere;

namespace {

PluginSpec named(std::string name) { return PluginSpec{std::move(name), std::nullopt, nullptr}; }

TEST(InvokeKey, Z85MatchesTheReferenceVectorAndRejectsPartialBlocks) {
  const std::uint8_t hello[] = {0x86, 0x4F, 0xD2, 0x6F, 0xB5, 0x59, 0xF7, 0x5B};
  EXPECT_EQ(encodeZ85(hello), "HelloWorld");
  // Z85 turns four bytes, read as one big-endian number, into five base-85 digits. 0xFFFFFFFF is
  // 4294967295, which gives the digits 82, 23, 54, 12 and 0, written "%nSc0"; zeros are kept as
  // "00000", not shortened.
  const std::uint8_t edges[] = {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(encodeZ85(edges), "00000%nSc0");
  const std::uint8_t three[] = {1, 2, 3};
  EXPECT_THROW(encodeZ85(three), std::invalid_argument);
}

// Twenty characters are what Z85 makes of 16 bytes. The set drops repeats, so a size of 8 at the
// end means that no two draws were equal.
TEST(InvokeKey, EachDrawIsA20CharacterZ85TextAndDiffers) {
  const std::string alphabet =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    const std::string key = drawInvokeKey();
    EXPECT_EQ(key.size(), 20u);
    EXPECT_EQ(key.find_first_not_of(alphabet), std::string::npos) << key;
    seen.insert(key);
  }
  EXPECT_EQ(seen.size(), 8u);
}

TEST(PluginRegistry, ReRegisteringAPluginMovesItToTheEndAndReplacesIt) {
  PluginRegistry registry;
  // buildPlugin returns either a Plugin or an error text, and std::get throws if it holds the
  // text, so a refused name fails the test here.
  for (const char* name : {"dialog", "fs", "opener"}) registry.add(std::get<Plugin>(buildPlugin(named(name))));
  PluginSpec second = named("dialog");
  second.pageScript = "second";
  registry.add(std::get<Plugin>(buildPlugin(second)));
  std::vector<std::string> names;
  for (const auto& p : registry.plugins()) names.push_back(p.name);
  EXPECT_EQ(names, (std::vector<std::string>{"fs", "opener", "dialog"}));
  EXPECT_EQ(registry.plugins().back().pageScript, "second");
}

// Command keys have the form "plugin:name|command", so a colon or a bar inside a name would blur
// where the name ends.
TEST(PluginRegistry, NamesTheHostKeepsOrThatBreakCommandKeysAreInvalid) {
  for (const char* bad : {"", "window", "path", "event", "webview", "app", "resources", "image", "menu", "a|b", "a:b"})
    EXPECT_TRUE(std::holds_alternative<std::string>(buildPlugin(named(bad)))) << bad;
  for (const char* good : {"dialog", "fs", "opener"})
    EXPECT_TRUE(std::holds_alternative<Plugin>(buildPlugin(named(good)))) << good;
}

// Records what the host is asked to do, in order.
struct FakePlatform : HostPlatform {
  // Not owned: it points into the test's Recorder, which must outlive the platform.
  std::vector<std::string>* log;
  std::string failAt;
  int exitCode = 0;
  std::function<void(const HostBuilder&)> whileRunning;  // what the page does while the loop runs
  // Set by createEventLoop and read by runEventLoop, so the builder must stay alive between the
  // two calls.
  const HostBuilder* builder = nullptr;
  // The step is logged before it may throw, so a failing step is still the last entry. An empty
  // failAt matches no step, and nothing fails.
  void step(const std::string& what) {
    log->push_back(what);
    if (what == failAt) throw std::runtime_error("cannot open display");
  }
  void createEventLoop(const HostBuilder& b, const HostContext& c) override {
    builder = &b;
    step("event loop");
    log->push_back("key:" + b.invokeKey + " window:" + c.windows.at(0).label);
  }
  void registerBuiltinCommands() override { step("built-in commands"); }
  void createWindow(const WindowSettings& w) override { step("window " + w.label); }
  int runEventLoop() override {
    step("run");
    if (whileRunning) whileRunning(*builder);
    return exitCode;
  }
};

// Filled through references held by the callbacks of fakeDeps, so it must be declared before run
// is called and outlive it.
struct Recorder {
  std::vector<std::string> log;
  std::string threadName;
  std::size_t threadStack = 0;
  std::string transportKey;
};

// Gives a full set of working dependencies that a test can then change one at a time. The context
// is still the real one from buildHostContext; the callback around it just takes notes.
StartupDeps fakeDeps(Recorder& rec, std::string failAt = {},
                     std::function<void(const HostBuilder&)> whileRunning = {}) {
  StartupDeps deps;
  deps.renderTransportScript = [&rec](std::string_view key) {
    rec.transportKey = std::string(key);
    return "transport(" + std::string(key) + ")";
  };
  for (const char* name : {"dialog", "fs", "opener"})
    deps.pluginSpecs.push_back([&rec, name] {
      rec.log.push_back(std::string("build ") + name);
      PluginSpec spec = named(name);
      spec.setup = [&rec, name] { rec.log.push_back(std::string("setup ") + name); };
      return spec;
    });
  deps.buildContext = [&rec](AssetProvider assets) {
    // Name and stack size are read from inside the callback because it runs on the thread that run
    // creates for it. Linux allows 15 characters and a final zero for a thread name; "generated
    // host" needs 14.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    rec.threadName = name;
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &rec.threadStack);
    pthread_attr_destroy(&attr);
    rec.log.push_back("context");
    return buildHostContext(assets);
  };
  // failAt and whileRunning are captured by copy, as they are parameters of fakeDeps and end with
  // it, while run calls this later.
  deps.makePlatform = [&rec, failAt, whileRunning] {
    auto p = std::make_unique<FakePlatform>();
    p->log = &rec.log;
    p->failAt = failAt;
    p->whileRunning = whileRunning;
    return p;
  };
  return deps;
}

TEST(RunSequence, StepsRunInOrderAndTheLoopsCodeIsReturned) {
  Recorder rec;
  const int code = run(fakeDeps(rec));
  EXPECT_EQ(code, 0);
  ASSERT_EQ(rec.log.size(), 12u);
  // The order carries rules: plugins are built before the context, set up after the built-in
  // commands are registered, and the window comes after their setup. The key entry also proves
  // that the transport script and the builder were given the same invoke key.
  const std::vector<std::string> expected = {"build dialog", "build fs",       "build opener",
                                             "context",      "event loop",     "key:" + rec.transportKey + " window:main",
                                             "built-in commands", "setup dialog", "setup fs",
                                             "setup opener", "window main",    "run"};
  EXPECT_EQ(rec.log, expected);
  EXPECT_EQ(rec.transportKey.size(), 20u);
  EXPECT_EQ(rec.threadName, "generated host");
  // A lower bound, as the system may give a stack larger than the one asked for.
  EXPECT_GE(rec.threadStack, kContextThreadStackBytes);
}

// The 20 ms pause makes calls pile up behind a single worker. Returning nullopt reports no error,
// so the call counts as opened.
struct SlowLauncher : UrlLauncher {
  std::optional<std::string> launch(const std::string&) override {
    usleep(20000);
    return std::nullopt;
  }
};
// Answers at once as if the user had cancelled; a request whose done is never called would stay
// unanswered.
struct NoDialogs : DialogService {
  void chooseSavePath(const SaveDialogRequest&, std::function<void(std::optional<std::string>)> done) override {
    done(std::nullopt);
  }
  void confirm(const std::string&, std::function<void(bool)> done) override { done(false); }
};

// The window closes while calls are queued on the one worker. Every call is answered before
// run returns, and the permission tables it reads, owned here only by the context and the
// bridge, stay alive for it (AddressSanitizer would see a read after free).
TEST(RunSequence, CallsInFlightWhenTheLoopEndsAreAnsweredBeforeTheContextGoes) {
  Recorder rec;
  auto bridge = std::make_shared<BridgeRuntime>(std::make_shared<NoDialogs>(), std::make_shared<SlowLauncher>(), 1);
  std::atomic<int> opened{0};
  std::vector<std::string> errors;
  std::mutex mutex;
  // Replies come from the bridge's worker as well as from the test's own thread, hence the lock
  // around errors.
  auto reply = [&](BridgeResult r) {
    std::lock_guard<std::mutex> lock(mutex);
    if (r.ok)
      ++opened;
    else
      errors.push_back(r.error);
  };
  std::string key;
  StartupDeps deps = fakeDeps(rec, {}, [&](const HostBuilder& builder) {
    key = builder.invokeKey;
    // Six calls at 20 ms each keep the one worker busy for about 120 ms, but queueing them takes
    // almost no time, so the loop ends with most of them still waiting. The request lambda copies
    // the key because it may run after this callback has returned.
    for (int i = 0; i < 6; ++i)
      bridge->invoke(
          [key] {
            return InvokeRequest{key,
                                 "plugin:opener|open_url",
                                 {"main", "main", true},
                                 InvokeBody::fromJson({{"url", "https://a.example"}}),
                                 {}};
          },
          reply);
  });
  deps.bridge = bridge;
  deps.pluginSpecs = bridge->pluginSpecs();
  deps.buildContext = [](AssetProvider assets) {
    HostContext context = buildHostContext(assets);
    // Copies the tables into a new shared_ptr. With the original pointer, another holder could
    // keep them alive and hide a release that comes too early.
    context.permissions = std::make_shared<const PermissionTables>(*context.permissions);
    return context;
  };
  EXPECT_EQ(run(deps), 0);
  EXPECT_EQ(opened, 6);
  EXPECT_TRUE(errors.empty());

  // Once run has returned, the bridge has no worker left and must refuse on the spot: the next
  // line reads errors without waiting.
  bridge->invoke([key] { return InvokeRequest{key, "plugin:opener|open_url", {"main", "main", true}, {}, {}}; }, reply);
  EXPECT_EQ(errors, std::vector<std::string>{std::string(kNoWorkerError)});
}

// With the configured mode the variable is left as found, whether unset or already set. The fixed
// mode overwrites it with the folder and the relative path joined: "/opt/app" and "runtime" give
// "/opt/app/runtime". The environment belongs to the whole process, so the test clears the
// variable before and after.
TEST(RunSequence, FixedRuntimeVariableIsOnlySetForTheFixedForm) {
  const char* var = "WEBVIEW2_BROWSER_EXECUTABLE_FOLDER";
  const auto folder = [] { return std::string("/opt/app"); };
  BundleSettings configured = buildHostContext(AssetProvider(AssetTable{})).bundle;

  unsetenv(var);
  applyInstallMode(configured, folder);
  EXPECT_EQ(std::getenv(var), nullptr);
  setenv(var, "as the environment had it", 1);
  applyInstallMode(configured, folder);
  EXPECT_STREQ(std::getenv(var), "as the environment had it");

  BundleSettings fixed;
  fixed.installMode = InstallMode::FixedRuntime;
  fixed.fixedRuntimePath = "runtime";
  applyInstallMode(fixed, folder);
  EXPECT_STREQ(std::getenv(var), "/opt/app/runtime");
  unsetenv(var);
}

struct FailureCase {
  const char* name;
  std::function<void(StartupDeps&, Recorder&)> breakIt;
  const char* stderrPattern;  // the whole of standard error
  // Lets GoogleTest print a case by its name instead of its raw bytes.
  friend std::ostream& operator<<(std::ostream& os, const FailureCase& c) { return os << c.name; }
};

class StartupFailure101 : public ::testing::TestWithParam<FailureCase> {};

TEST_P(StartupFailure101, ExitsWith101AndWritesItsLine) {
  // This style starts the test program afresh for the child instead of just forking, which matters
  // because the block creates threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const FailureCase& c = GetParam();
  EXPECT_EXIT(
      {
        Recorder rec;
        StartupDeps deps = fakeDeps(rec, c.name == std::string("host") ? "event loop" : "");
        c.breakIt(deps, rec);
        auto inner = deps.makePlatform;
        deps.makePlatform = [inner] {
          // Marks on standard error that makePlatform was reached. The line appears in the pattern
          // of "host" alone, so the other three failures must stop the start before it.
          std::fputs("platform created\n", stderr);
          return inner();
        };
        std::exit(startRoutine([&] { return run(deps); }));
      },
      ::testing::ExitedWithCode(101), c.stderrPattern);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StartupFailure101,
    ::testing::Values(
        FailureCase{"plugin",
                    [](StartupDeps& d, Recorder&) { d.pluginSpecs[1] = [] { return named("window"); }; },
                    "^valid plugin: plugin name \"window\" is reserved by the host\n$"},
        FailureCase{"thread",
                    [](StartupDeps& d, Recorder&) {
                      d.createThread = [](pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) { return EAGAIN; };
                    },
                    "^unable to create thread with 8MiB stack: Resource temporarily unavailable\n$"},
        FailureCase{"context",
                    [](StartupDeps& d, Recorder&) {
                      // The return type is written out because a body that just throws would be
                      // deduced as void. The expected line lacks "boom": the cause isn't passed
                      // on.
                      d.buildContext = [](AssetProvider) -> HostContext { throw std::runtime_error("boom"); };
                    },
                    "^the generated Host `Context` panicked during creation\n$"},
        FailureCase{"host", [](StartupDeps&, Recorder&) {},
                    "^platform created\nerror while running host application: cannot open display\n$"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
