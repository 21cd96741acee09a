/*
 * Checks writeFileBytes against a real temporary directory: which requests it refuses and in what
 * order, what ends up on disk, and what survives a failure. Requests are built by hand and passed
 * straight to the function with a WriteScope, without a bridge in between. A path must be granted
 * in the scope before a write to it can succeed. System call failures come from FailingOps, which
 * replaces one file operation and passes the others through. After a failed write the tests look
 * at the directory as well as the reply, since a leftover temporary file would not show in the
 * error text.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "core/fileWrite.h"

using namespace quillmere;
namespace fs = std::filesystem;

namespace {

// Owns a new directory under /tmp for one test and deletes it at the end of the scope, even when a
// test has taken permissions away.
struct TempDir {
  fs::path path;
  TempDir() {
    char pattern[] = "/tmp/quillmere-write-XXXXXX";
    path = mkdtemp(pattern);
    // mkdtemp creates the directory for its owner alone. The wider mode lets the child process
    // that gives up root walk through it, so that its error comes from the locked folder and not
    // from this one.
    fs::permissions(path, fs::perms(0755));
  }
  // Owner permissions are restored first, because entries cannot be removed from a folder without
  // write permission. The error_code overloads keep a failing cleanup from throwing out of the
  // destructor.
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
    for (auto& e : fs::recursive_directory_iterator(path, ec))
      fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path, ec);
  }
  // Returns a string, not a path, so the result can be joined directly into the expected error
  // texts.
  std::string operator/(const std::string& name) const { return (path / name).string(); }
};

// A file that cannot be opened reads as an empty string, so tests that expect some content also
// fail when the file is missing.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The stream is a temporary, so the file is flushed and closed by the end of the statement.
void putFile(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

std::vector<std::uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

// An omitted path or options leaves the header out altogether, which is different from sending an
// empty one. The path goes in exactly as given, so a test that wants percent-encoding has to
// encode it itself.
InvokeRequest writeRequest(std::optional<std::string> path, InvokeBody body,
                           std::optional<std::string> options = std::nullopt) {
  InvokeRequest r;
  r.command = "plugin:fs|write_file";
  r.body = std::move(body);
  if (path) r.headers["path"] = *path;
  if (options) r.headers["options"] = *options;
  return r;
}

// Sorted because directory order is unspecified. Names starting with a dot are included, so a
// hidden temporary would show up too.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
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
  // The folder is granted so that the directory case gets past the scope check and fails at the
  // open step.
  scope.allow(dir / "folder");
  putFile(outside, "keep");
  const auto bytes = InvokeBody::fromBytes(bytesOf("PNG"));
  // A body that is invalid for a write. Combined with a bad path it shows that the path checks
  // come first, because the reply names the path problem and not the body.
  const auto objectBody = InvokeBody::fromJson({{"a", 1}});

  // Every request has a fixed expected text. The "https%3A%2F%2F" case shows that the header is
  // decoded before the URL check, and the ".." case is refused although the path would fold to the
  // granted file.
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
      {"number over 255", writeRequest(allowed, InvokeBody::fromJson({1, 256})), "unexpected invoke body"},
      {"negative number", writeRequest(allowed, InvokeBody::fromJson({-1})), "unexpected invoke body"},
      {"fraction", writeRequest(allowed, InvokeBody::fromJson({1.5})), "unexpected invoke body"},
      {"text in list", writeRequest(allowed, InvokeBody::fromJson({"1"})), "unexpected invoke body"},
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
  // No refused request may touch the disk: the file outside the scope keeps its bytes, and the
  // granted one was not even created.
  EXPECT_EQ(readFile(outside), "keep");
  EXPECT_FALSE(fs::exists(allowed));
}

// Covers both ways of sending bytes and both ways of naming the file. The file URL is decoded
// twice: the header "out%2520put.png" becomes "out%20put.png", and the URL step then turns that
// into "out put.png".
TEST(WriteFile, WritesExactBytesAndReplacesWholeFile) {
  TempDir dir;
  WriteScope scope;
  const std::string target = dir / "out put.png";
  scope.allow(target);
  // A zero byte at the start and 0xFF at the end would expose text handling or an early stop at a
  // terminator; the size checks that a large body arrives whole.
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
  r = writeFileBytes(writeRequest("file://" + (dir / "out%2520put.png"), InvokeBody::fromJson({0, 7, 255})), scope);
  ASSERT_TRUE(r.ok) << r.error;
  // The length is given because the first byte is zero; without it the expected string would be
  // empty.
  EXPECT_EQ(readFile(target), std::string("\x00\x07\xff", 3));
  EXPECT_EQ(entries(dir.path), std::vector<std::string>{"out put.png"});  // no temporary left
}

TEST(WriteFile, KeepsPermissionsOfTheReplacedFile) {
  TempDir dir;
  WriteScope scope;
  const std::string target = dir / "out.png";
  putFile(target, "old");
  // Set explicitly, so the starting mode does not depend on the umask of the process.
  fs::permissions(target, fs::perms(0640));
  scope.allow(target);
  ASSERT_TRUE(writeFileBytes(writeRequest(target, InvokeBody::fromBytes(bytesOf("new"))), scope).ok);
  // The new bytes arrive by renaming another file over the target, so the old mode survives only
  // if it is carried across. The mask compares just the read, write and execute bits.
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms(0640));
}

TEST(WriteFile, SymlinksCannotLeadOutOfTheChosenFile) {
  TempDir dir;
  fs::create_directory(dir / "chosen");
  fs::create_directory(dir / "secret");
  const std::string secret = dir / "secret/passwd";
  putFile(secret, "root:x");
  WriteScope scope;
  // Granted while the file does not exist yet, as happens when a user picks a new name.
  scope.allow(dir / "chosen/out.png");

  // The chosen name now links elsewhere: the link's target is what would be written.
  fs::create_symlink(secret, dir / "chosen/out.png");
  // The requested text equals the granted path, yet the write must be refused: the decision
  // depends on where the path leads, not on its spelling.
  BridgeResult r = writeFileBytes(writeRequest(dir / "chosen/out.png", InvokeBody::fromBytes(bytesOf("x"))), scope);
  EXPECT_EQ(r.error, "forbidden path: " + (dir / "chosen/out.png"));
  EXPECT_EQ(readFile(secret), "root:x");

  // A linked folder that resolves to the chosen file names the same file and is allowed.
  fs::remove(dir / "chosen/out.png");
  // Removing the link left its target alone. Now alias/out.png resolves to chosen/out.png, which
  // is the granted file under another name.
  fs::create_directory_symlink(dir / "chosen", dir / "alias");
  r = writeFileBytes(writeRequest(dir / "alias/out.png", InvokeBody::fromBytes(bytesOf("ok"))), scope);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(readFile(dir / "chosen/out.png"), "ok");
  // And a linked folder pointing elsewhere does not borrow the chosen file's grant.
  fs::create_directory_symlink(dir / "secret", dir / "chosen/sub");
  // This grant begins with the same characters as the request below, "chosen/sub", but names a
  // different folder. The request resolves to secret/passwd, which no grant covers.
  scope.allow(dir / "chosen/sub2/passwd");
  r = writeFileBytes(writeRequest(dir / "chosen/sub/passwd", InvokeBody::fromBytes(bytesOf("x"))), scope);
  EXPECT_EQ(r.error, "forbidden path: " + (dir / "chosen/sub/passwd"));
  EXPECT_EQ(readFile(secret), "root:x");
}

// Root ignores permission bits, so as root the write runs in a child that drops to "nobody".
TEST(WriteFile, UnwritableFolderIsAnOpenFailure) {
  TempDir dir;
  fs::create_directory(dir / "locked");
  const std::string target = dir / "locked/out.png";
  // Mode 0555 lets the folder be listed and entered, but no file can be created in it.
  fs::permissions(dir / "locked", fs::perms(0555));
  WriteScope scope;
  scope.allow(target);
  const std::string expected = "failed to open file at path: " + target + " with error: Permission denied";

  if (geteuid() != 0) {
    EXPECT_EQ(writeFileBytes(writeRequest(target, InvokeBody::fromBytes(bytesOf("x"))), scope).error, expected);
    return;
  }
  // The child has its own copy of memory after fork, so the error text has to come back through a
  // pipe.
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipeFds[0]);
    // The group is changed first, because the process may no longer do so once it has given up the
    // root user. Exit code 2 marks a failure here, and 3 below an incomplete pipe write.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    std::string error = writeFileBytes(writeRequest(target, InvokeBody::fromBytes(bytesOf("x"))), scope).error;
    ssize_t n = write(pipeFds[1], error.data(), error.size());
    // _exit skips destructors, so the child does not delete the temporary directory that the
    // parent still uses.
    _exit(n == static_cast<ssize_t>(error.size()) ? 0 : 3);
  }
  // The parent must close its own write end, or the read loop below would never see the end of the
  // data.
  close(pipeFds[1]);
  std::string got;
  char buffer[512];
  for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<size_t>(n));
  close(pipeFds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  // Tells a normal exit from death by a signal before the exit code is read.
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(got, expected);
  EXPECT_FALSE(fs::exists(target));
}

namespace {
// Fails one system call with a chosen error, as a full disk or a failing device would.
struct FailingOps : FileOps {
  // Selects the one operation that fails; the overrides pass the rest to the real FileOps.
  enum class Step { Write, Fsync, Close, Rename } step;
  int code;
  FailingOps(Step s, int c) : step(s), code(c) {}
  // Lets only the first close report the failure; later ones return their real result.
  bool tempClosed = false;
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
    if (step == Step::Fsync) {
      errno = code;
      return -1;
    }
    return FileOps::fsync(fd);
  }
  int close(int fd) override {
    // The descriptor is really closed before the error is reported, so the simulated failure does
    // not leak it.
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

// Whichever step fails, the reply carries that step's system error, and the target must look as if
// the write had never started.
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
    // Only the old file remains, so the partly written temporary was removed on each of the
    // failure paths.
    EXPECT_EQ(entries(dir.path), std::vector<std::string>{"out.png"});
  }
}

// The calls build on one another: the file is absent for the first, created by the second, and
// then found by the rest.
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
  // The same options succeeded a moment ago; they fail now because the file exists.
  EXPECT_EQ(write("x", R"({"createNew":true})").error,
            "failed to open file at path: " + target + " with error: File exists");
  // Append keeps the "ab" written earlier, giving "abcd", whereas a default write replaces the
  // content.
  ASSERT_TRUE(write("cd", R"({"append":true})").ok);
  EXPECT_EQ(readFile(target), "abcd");
  ASSERT_TRUE(write("e", R"({"append":"yes"})").ok);  // not valid options: the defaults
  EXPECT_EQ(readFile(target), "e");
}
