#include "core/fileWrite.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>

using namespace quillmere;
namespace fs = std::filesystem;

namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    char pattern[] = "/tmp/quillmere-write-XXXXXX";
    path = mkdtemp(pattern);
    fs::permissions(path, fs::perms(0755));
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
    for (auto& e : fs::recursive_directory_iterator(path, ec))
      fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path, ec);
  }
  std::string operator/(const std::string& name) const { return (path / name).string(); }
};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void putFile(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

std::vector<std::uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

InvokeRequest writeRequest(std::optional<std::string> path, InvokeBody body,
                           std::optional<std::string> options = std::nullopt) {
  InvokeRequest r;
  r.command = "plugin:fs|write_file";
  r.body = std::move(body);
  if (path) r.headers["path"] = *path;
  if (options) r.headers["options"] = *options;
  return r;
}

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

constexpr uid_t kNobody = 65534;

// Root ignores permission bits, so as root `body` runs in a child that drops to "nobody";
// its text comes back through a pipe.
std::string asUnprivileged(const std::function<std::string()>& body) {
  if (geteuid() != 0) return body();
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return "pipe failed";
  pid_t child = fork();
  if (child == 0) {
    close(pipeFds[0]);
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(2);
    const std::string text = body();
    ssize_t n = write(pipeFds[1], text.data(), text.size());
    _exit(n == static_cast<ssize_t>(text.size()) ? 0 : 3);
  }
  close(pipeFds[1]);
  std::string got;
  char buffer[512];
  for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<size_t>(n));
  close(pipeFds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
  return got;
}

}  // namespace

// Each case fails at one step; the steps run in a fixed order, so a request that is wrong in
// several ways gets the first step's text.
TEST(WriteFile, RefusesInTheOrderOfItsChecks) {
  TempDir dir;
  WriteScope scope;
  const std::string allowed = dir / "out.png";
  const std::string outside = dir / "other.png";
  fs::create_directory(dir / "folder");
  scope.allow(allowed);
  scope.allow(dir / "folder");
  putFile(outside, "keep");
  const auto bytes = InvokeBody::fromBytes(bytesOf("PNG"));
  const auto objectBody = InvokeBody::fromJson({{"a", 1}});

  struct Case {
    const char* name;
    InvokeRequest request;
    std::string error;
  } cases[] = {
      {"no path header", writeRequest(std::nullopt, objectBody), "missing file path"},
      {"not UTF-8", writeRequest("%FF%FEa", objectBody), "path is not a valid UTF-8"},
      {"web URL", writeRequest("https%3A%2F%2Fexample.com%2Fx.png", bytes), "URL is not a valid path"},
      {"file URL of another host", writeRequest("file://elsewhere/tmp/x.png", bytes), "URL is not a valid path"},
      {"parent component", writeRequest(dir / "a/../out.png", objectBody),
       "cannot use a path with a parent-folder component (..): " + (dir / "a/../out.png")},
      {"object body", writeRequest(allowed, objectBody), "unexpected invoke body"},
      {"number over 255", writeRequest(allowed, readJsonBody("[1,256]")), "unexpected invoke body"},
      {"negative number", writeRequest(allowed, readJsonBody("[-1]")), "unexpected invoke body"},
      {"fraction", writeRequest(allowed, readJsonBody("[1.5]")), "unexpected invoke body"},
      {"text in list", writeRequest(allowed, readJsonBody("[\"1\"]")), "unexpected invoke body"},
      // The system would stop at the NUL and write the chosen file.
      {"NUL in the path", writeRequest(allowed + "%00.evil", bytes), "path contains a NUL character"},
      {"NUL in a file URL", writeRequest("file://" + allowed + "%2500.evil", bytes), "path contains a NUL character"},
      {"never chosen", writeRequest(outside, bytes), "forbidden path: " + outside},
      {"relative", writeRequest("out.png", bytes), "forbidden path: out.png"},
      {"directory", writeRequest(dir / "folder", bytes),
       "failed to open file at path: " + (dir / "folder") + " with error: Is a directory"},
  };
  for (auto& c : cases) {
    BridgeResult r = writeFileBytes(c.request, scope);
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_EQ(r.error, c.error) << c.name;
  }
  EXPECT_EQ(readFile(outside), "keep");
  EXPECT_FALSE(fs::exists(allowed));
}

TEST(WriteFile, WritesExactBytesAndReplacesWholeFile) {
  TempDir dir;
  WriteScope scope;
  const std::string target = dir / "out put.png";
  scope.allow(target);
  std::string big(100000, '\x01');
  big[0] = '\0';
  big[99999] = '\xff';

  // Percent-encoded path header, undefined options: the interface's form.
  BridgeResult r =
      writeFileBytes(writeRequest(dir / "out%20put.png", InvokeBody::fromBytes(bytesOf(big)), "undefined"), scope);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.value.is_null());
  EXPECT_EQ(readFile(target), big);

  // A shorter second write leaves nothing of the first; a number list and a file URL work too.
  r = writeFileBytes(writeRequest("file://" + (dir / "out%2520put.png"), readJsonBody("[0,7,255]")), scope);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(readFile(target), std::string("\x00\x07\xff", 3));
  EXPECT_EQ(entries(dir.path), std::vector<std::string>{"out put.png"});  // no temporary left
}

// The new file takes the old one's permission bits, never its set-ID or sticky bits, and keeps
// its owner where the writer may set it (as root here).
TEST(WriteFile, KeepsPermissionBitsAndOwnerButNoSetIdBits) {
  struct Case {
    mode_t before, after;
  } cases[] = {{0640, 0640}, {06755, 0755}, {01644, 0644}, {0600, 0600}};
  for (const auto& c : cases) {
    TempDir dir;
    WriteScope scope;
    const std::string target = dir / "out.bin";
    putFile(target, "old");
    if (geteuid() == 0) {
      ASSERT_EQ(chown(target.c_str(), kNobody, kNobody), 0);
    }
    ASSERT_EQ(chmod(target.c_str(), c.before), 0);
    scope.allow(target);
    ASSERT_TRUE(writeFileBytes(writeRequest(target, InvokeBody::fromBytes(bytesOf("new"))), scope).ok);
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.after) << std::oct << c.before;
    if (geteuid() == 0) {
      EXPECT_EQ(st.st_uid, kNobody) << std::oct << c.before;
    }
    EXPECT_EQ(readFile(target), "new");
  }
}

TEST(WriteFile, SymlinksCannotLeadOutOfTheChosenFile) {
  TempDir dir;
  fs::create_directory(dir / "chosen");
  fs::create_directory(dir / "secret");
  const std::string secret = dir / "secret/passwd";
  putFile(secret, "root:x");
  WriteScope scope;
  scope.allow(dir / "chosen/out.png");

  // The chosen name now links elsewhere: the link's target is what would be written.
  fs::create_symlink(secret, dir / "chosen/out.png");
  BridgeResult r = writeFileBytes(writeRequest(dir / "chosen/out.png", InvokeBody::fromBytes(bytesOf("x"))), scope);
  EXPECT_EQ(r.error, "forbidden path: " + (dir / "chosen/out.png"));
  EXPECT_EQ(readFile(secret), "root:x");

  // A linked folder that resolves to the chosen file names the same file and is allowed.
  fs::remove(dir / "chosen/out.png");
  fs::create_directory_symlink(dir / "chosen", dir / "alias");
  r = writeFileBytes(writeRequest(dir / "alias/out.png", InvokeBody::fromBytes(bytesOf("ok"))), scope);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(readFile(dir / "chosen/out.png"), "ok");
  // And a linked folder pointing elsewhere does not borrow the chosen file's grant.
  fs::create_directory_symlink(dir / "secret", dir / "chosen/sub");
  scope.allow(dir / "chosen/sub2/passwd");
  r = writeFileBytes(writeRequest(dir / "chosen/sub/passwd", InvokeBody::fromBytes(bytesOf("x"))), scope);
  EXPECT_EQ(r.error, "forbidden path: " + (dir / "chosen/sub/passwd"));
  EXPECT_EQ(readFile(secret), "root:x");
}

// A folder that takes no new file: the chosen file, if the user may write it, is written in place;
// a file that does not exist yet cannot be made.
TEST(WriteFile, AReadOnlyFolderStillLetsAWritableFileBeReplaced) {
  TempDir dir;
  fs::create_directory(dir / "locked");
  const std::string existing = dir / "locked/out.png";
  const std::string missing = dir / "locked/new.png";
  putFile(existing, "the old, longer contents");
  if (geteuid() == 0) {
    ASSERT_EQ(chown(existing.c_str(), kNobody, kNobody), 0);
  }
  fs::permissions(dir / "locked", fs::perms(0555));
  WriteScope scope;
  scope.allow(existing);
  scope.allow(missing);

  EXPECT_EQ(asUnprivileged([&] {
              return writeFileBytes(writeRequest(existing, InvokeBody::fromBytes(bytesOf("new"))), scope).error;
            }),
            "");
  EXPECT_EQ(readFile(existing), "new");
  EXPECT_EQ(asUnprivileged([&] {
              return writeFileBytes(writeRequest(missing, InvokeBody::fromBytes(bytesOf("x"))), scope).error;
            }),
            "failed to open file at path: " + missing + " with error: Permission denied");
  EXPECT_EQ(entries(dir.path / "locked"), std::vector<std::string>{"out.png"});
}

// The writer is an ordinary user in a folder of its own. A file it may not write is refused,
// although the folder would let it replace the file; one it may write keeps its owner, group and
// mode, written in place where the new file could not have them.
TEST(WriteFile, AFileTheUserMayNotWriteIsRefusedAndOtherwiseKeepsItsOwnerAndMode) {
  const bool root = geteuid() == 0;
  const uid_t writer = root ? kNobody : geteuid();
  const gid_t writerGroup = root ? kNobody : getegid();
  struct Case {
    const char* name;
    mode_t mode;
    uid_t owner;
    gid_t group;
    bool refused;
  } cases[] = {
      {"read-only file of the user's own", 0444, writer, writerGroup, true},
      {"root's file", 0644, 0, 0, true},
      {"root's file the user's group may write", 0664, 0, writerGroup, false},
      {"the user's own file", 0640, writer, writerGroup, false},
  };
  for (const auto& c : cases) {
    if (!root && c.owner != writer) continue;  // only root can hand a file to another owner
    TempDir dir;
    fs::create_directory(dir / "home");
    const std::string target = dir / "home/out.png";
    putFile(target, "old");
    if (root) {
      ASSERT_EQ(chown((dir / "home").c_str(), writer, writerGroup), 0);
      ASSERT_EQ(chown(target.c_str(), c.owner, c.group), 0);
    }
    ASSERT_EQ(chmod(target.c_str(), c.mode), 0);
    WriteScope scope;
    scope.allow(target);
    const std::string error = asUnprivileged(
        [&] { return writeFileBytes(writeRequest(target, InvokeBody::fromBytes(bytesOf("new"))), scope).error; });
    EXPECT_EQ(error, c.refused ? "failed to open file at path: " + target + " with error: Permission denied" : "")
        << c.name;
    EXPECT_EQ(readFile(target), c.refused ? "old" : "new") << c.name;
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode) << c.name;
    EXPECT_EQ(st.st_uid, c.owner) << c.name;
    EXPECT_EQ(st.st_gid, c.group) << c.name;
    EXPECT_EQ(entries(dir.path / "home"), std::vector<std::string>{"out.png"}) << c.name;
  }
}

// A chosen name that is a link writes where the link leads, whether a file is there yet or not,
// and stays a link; a loop of links is refused.
TEST(WriteFile, ALinkIsWrittenThroughToAFileOrToNothing) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> links;  // name -> target, in the folder
    const char* chosen;
    const char* written;  // the file that gets the bytes; null: refused
  } cases[] = {
      {"link to a file", {{"link.png", "real.png"}}, "link.png", "real.png"},
      {"link to nothing", {{"link.png", "missing.png"}}, "link.png", "missing.png"},
      {"link to nothing in a folder", {{"link.png", "sub/missing.png"}}, "link.png", "sub/missing.png"},
      {"link to a link to nothing", {{"link.png", "second.png"}, {"second.png", "missing.png"}}, "link.png",
       "missing.png"},
      {"linked folder, missing file", {{"alias", "sub"}}, "alias/new.png", "sub/new.png"},
      {"loop", {{"a.png", "b.png"}, {"b.png", "a.png"}}, "a.png", nullptr},
  };
  for (const auto& c : cases) {
    TempDir dir;
    fs::create_directory(dir / "sub");
    putFile(dir / "real.png", "old");
    for (const auto& [name, target] : c.links) fs::create_symlink(target, dir / name);
    WriteScope scope;
    scope.allow(dir / c.chosen);
    BridgeResult r = writeFileBytes(writeRequest(dir / c.chosen, InvokeBody::fromBytes(bytesOf("new"))), scope);
    if (!c.written) {
      EXPECT_EQ(r.error, "failed to open file at path: " + (dir / c.chosen) +
                             " with error: Too many levels of symbolic links")
          << c.name;
    } else {
      EXPECT_TRUE(r.ok) << c.name << ": " << r.error;
      EXPECT_EQ(readFile(dir / c.written), "new") << c.name;
      EXPECT_EQ(readFile(dir / c.chosen), "new") << c.name;
    }
    for (const auto& [name, target] : c.links) {
      EXPECT_TRUE(fs::is_symlink(dir / name)) << c.name << ": " << name;
    }
  }
}

namespace {
// Fails one system call with a chosen error, as a full disk or a failing device would.
struct FailingOps : FileOps {
  enum class Step { Write, Fsync, Close, Rename, FolderFsync } step;
  int code;
  FailingOps(Step s, int c) : step(s), code(c) {}
  bool tempClosed = false;
  int folderFd = -1;
  int openDirectory(const char* path) override { return folderFd = FileOps::openDirectory(path); }
  ssize_t write(int fd, const void* data, size_t size) override {
    if (step == Step::Write) {
      // Part of the data lands first, as on a disk that fills up mid-write.
      if (size > 2) return FileOps::write(fd, data, 2);
      errno = code;
      return -1;
    }
    return FileOps::write(fd, data, size);
  }
  int fsync(int fd) override {
    if (fd == folderFd ? step == Step::FolderFsync : step == Step::Fsync) {
      errno = code;
      return -1;
    }
    return FileOps::fsync(fd);
  }
  int close(int fd) override {
    int r = FileOps::close(fd);
    if (step == Step::Close && !tempClosed) {
      tempClosed = true;
      errno = code;
      return -1;
    }
    return r;
  }
  int renameAt(int dirFd, const char* from, const char* to) override {
    if (step == Step::Rename) {
      errno = code;
      return -1;
    }
    return FileOps::renameAt(dirFd, from, to);
  }
};
}  // namespace

TEST(WriteFile, AFailedWriteReportsTheErrorAndLeavesTheOldFile) {
  using Step = FailingOps::Step;
  struct Case {
    Step step;
    int code;
  } cases[] = {{Step::Write, ENOSPC}, {Step::Fsync, EIO}, {Step::Close, ENOSPC}, {Step::Rename, EXDEV}};
  for (const auto& c : cases) {
    TempDir dir;
    const std::string target = dir / "out.png";
    putFile(target, "previous contents");
    WriteScope scope;
    scope.allow(target);
    FailingOps ops(c.step, c.code);
    BridgeResult r = writeFileBytes(writeRequest(target, InvokeBody::fromBytes(bytesOf("new bytes"))), scope, ops);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "failed to write bytes to file at path: " + target +
                           " with error: " + std::system_category().message(c.code));
    EXPECT_EQ(readFile(target), "previous contents");
    EXPECT_EQ(entries(dir.path), std::vector<std::string>{"out.png"});
  }
}

// The rename is in place, but not yet safe from a power loss: the caller hears of it.
TEST(WriteFile, AFolderThatCannotBeSyncedIsAFailure) {
  TempDir dir;
  const std::string target = dir / "out.png";
  WriteScope scope;
  scope.allow(target);
  FailingOps ops(FailingOps::Step::FolderFsync, EIO);
  BridgeResult r = writeFileBytes(writeRequest(target, InvokeBody::fromBytes(bytesOf("new bytes"))), scope, ops);
  EXPECT_EQ(r.error,
            "failed to write bytes to file at path: " + target + " with error: " + std::system_category().message(EIO));
}

namespace {
// The folder is swapped for a link elsewhere between the scope check and the write.
struct SwappingOps : FileOps {
  std::string folder, elsewhere;
  int openDirectory(const char* path) override {
    fs::rename(folder, folder + "-moved");
    fs::create_directory_symlink(elsewhere, folder);
    return FileOps::openDirectory(path);
  }
};

// A file system without unnamed files; `killAfter` bytes into a write the process dies. Notes the
// permission bits each file it creates has once made.
struct NoUnnamedFiles : FileOps {
  bool unnamed = true;
  long killAfter = -1;
  std::vector<mode_t> createdModes;
  int openAt(int dirFd, const char* name, int flags, mode_t mode) override {
    if (!unnamed && (flags & O_TMPFILE) == O_TMPFILE) {
      errno = EOPNOTSUPP;
      return -1;
    }
    const int fd = FileOps::openAt(dirFd, name, flags, mode);
    struct stat st {};
    if (fd >= 0 && (flags & O_CREAT) && ::fstat(fd, &st) == 0) createdModes.push_back(st.st_mode & 07777);
    return fd;
  }
  ssize_t write(int fd, const void* data, size_t size) override {
    if (killAfter >= 0) {
      FileOps::write(fd, data, std::min(size, static_cast<size_t>(killAfter)));
      raise(SIGKILL);
    }
    return FileOps::write(fd, data, size);
  }
};
}  // namespace

TEST(WriteFile, AFolderSwappedAfterTheCheckIsRefused) {
  TempDir dir;
  fs::create_directory(dir / "chosen");
  fs::create_directory(dir / "secret");
  putFile(dir / "secret/out.png", "secret");
  WriteScope scope;
  scope.allow(dir / "chosen/out.png");
  SwappingOps ops;
  ops.folder = dir / "chosen";
  ops.elsewhere = dir / "secret";
  BridgeResult r =
      writeFileBytes(writeRequest(dir / "chosen/out.png", InvokeBody::fromBytes(bytesOf("x"))), scope, ops);
  EXPECT_EQ(r.error, "forbidden path: " + (dir / "chosen/out.png"));
  EXPECT_EQ(readFile(dir / "secret/out.png"), "secret");
}

// A write killed halfway leaves the old file and nothing else. Without unnamed files a named
// temporary is left, and the next write into that folder removes it, but not one still in use.
TEST(WriteFile, AKilledWriteLeavesNoTemporaryBehind) {
  for (bool unnamed : {true, false}) {
    TempDir dir;
    const std::string target = dir / "out.png";
    putFile(target, "previous contents");
    WriteScope scope;
    scope.allow(target);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      NoUnnamedFiles ops;
      ops.unnamed = unnamed;
      ops.killAfter = 5000;
      writeFileBytes(writeRequest(target, InvokeBody::fromBytes(std::vector<std::uint8_t>(100000, 7))), scope, ops);
      _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << unnamed;
    EXPECT_EQ(readFile(target), "previous contents") << unnamed;
    if (unnamed) {
      EXPECT_EQ(entries(dir.path), std::vector<std::string>{"out.png"});
      continue;
    }
    ASSERT_EQ(entries(dir.path).size(), 2u) << "the killed write's temporary";
    const std::string inUse = dir / ".quillmere-write-00000000000000ff.tmp";
    putFile(inUse, "another write's");
    const int held = open(inUse.c_str(), O_RDONLY);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    NoUnnamedFiles ops;
    ops.unnamed = false;
    ASSERT_TRUE(writeFileBytes(writeRequest(target, InvokeBody::fromBytes(bytesOf("new"))), scope, ops).ok);
    EXPECT_EQ(entries(dir.path), (std::vector<std::string>{".quillmere-write-00000000000000ff.tmp", "out.png"}));
    EXPECT_EQ(readFile(target), "new");
    close(held);
  }
}

// Without unnamed files the bytes go into a named file beside the old one. One that will take a
// private file's mode is no one else's to open from the moment it exists; a new file gets the
// mode the umask gives.
TEST(WriteFile, ANamedTemporaryIsTheOwnersAloneUntilItHasTheOldMode) {
  const mode_t mask = umask(0);
  umask(mask);
  struct Case {
    std::optional<mode_t> old;  // none: a new file
    mode_t temporary, final;
  } cases[] = {{0600, 0600, 0600}, {0640, 0600, 0640}, {0644, 0600, 0644}, {std::nullopt, 0666 & ~mask, 0666 & ~mask}};
  for (const auto& c : cases) {
    TempDir dir;
    const std::string target = dir / "out.png";
    if (c.old) {
      putFile(target, "old");
      ASSERT_EQ(chmod(target.c_str(), *c.old), 0);
    }
    WriteScope scope;
    scope.allow(target);
    NoUnnamedFiles ops;
    ops.unnamed = false;
    ASSERT_TRUE(writeFileBytes(writeRequest(target, InvokeBody::fromBytes(bytesOf("new"))), scope, ops).ok);
    EXPECT_EQ(ops.createdModes, std::vector<mode_t>{c.temporary}) << std::oct << c.final;
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.final);
    EXPECT_EQ(readFile(target), "new");
  }
}

TEST(WriteFile, ValidWriteOptionsChangeHowTheFileIsOpened) {
  TempDir dir;
  const std::string target = dir / "out.bin";
  WriteScope scope;
  scope.allow(target);
  auto write = [&](const std::string& bytes, const char* options) {
    return writeFileBytes(writeRequest(target, InvokeBody::fromBytes(bytesOf(bytes)), options), scope);
  };
  EXPECT_EQ(write("a", R"({"create":false})").error,
            "failed to open file at path: " + target + " with error: No such file or directory");
  ASSERT_TRUE(write("ab", R"({"createNew":true})").ok);
  EXPECT_EQ(write("x", R"({"createNew":true})").error,
            "failed to open file at path: " + target + " with error: File exists");
  ASSERT_TRUE(write("cd", R"({"append":true})").ok);
  EXPECT_EQ(readFile(target), "abcd");
  ASSERT_TRUE(write("e", R"({"append":"yes"})").ok);  // not valid options: the defaults
  EXPECT_EQ(readFile(target), "e");
}
