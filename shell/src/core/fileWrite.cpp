#include "core/fileWrite.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <random>
#include <span>
#include <system_error>

#include "core/text.h"

namespace quillmere {
namespace fs = std::filesystem;

std::string canonicalPath(const std::string& path) {
  std::error_code ec;
  fs::path current = fs::absolute(fs::path(path), ec);
  if (ec) current = fs::path(path);
  // weakly_canonical stops at the first part that does not exist, and a link to nothing is such a
  // part: it is followed here as well, so that a save through it goes where it leads, as through
  // a link to a file. The hops are bounded, as the system bounds them; a loop stays a link.
  for (int hop = 0; hop < 40; ++hop) {
    fs::path resolved = fs::weakly_canonical(current, ec);
    if (ec) return current.lexically_normal().string();
    fs::path existing;
    auto part = resolved.begin();
    for (; part != resolved.end(); ++part) {
      if (!fs::exists(fs::status(existing / *part, ec))) break;
      existing /= *part;
    }
    if (part == resolved.end()) return resolved.string();
    const fs::path missing = existing / *part;
    if (!fs::is_symlink(fs::symlink_status(missing, ec))) return resolved.string();
    fs::path target = fs::read_symlink(missing, ec);
    if (ec) return resolved.string();
    fs::path next = target.is_absolute() ? target : existing / target;
    for (++part; part != resolved.end(); ++part) next /= *part;
    current = next;
  }
  return current.lexically_normal().string();
}

void WriteScope::allow(const std::string& path) {
  std::string canonical = canonicalPath(path);
  const auto slash = canonical.rfind('/');
  if (slash == std::string::npos) return;
  const std::string folder = slash == 0 ? "/" : canonical.substr(0, slash);
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  std::lock_guard<std::mutex> lock(mutex_);
  paths_[std::move(canonical)] = FolderId{st.st_dev, st.st_ino};
}

std::optional<FolderId> WriteScope::folderOf(const std::string& canonical) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = paths_.find(canonical);
  if (it == paths_.end()) return std::nullopt;
  return it->second;
}

int FileOps::openDirectory(const char* path) { return ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC); }
int FileOps::openAt(int dirFd, const char* name, int flags, mode_t mode) { return ::openat(dirFd, name, flags, mode); }
int FileOps::fstatAt(int dirFd, const char* name, struct stat* out, int flags) {
  return ::fstatat(dirFd, name, out, flags);
}
int FileOps::accessAt(int dirFd, const char* name, int mode) { return ::faccessat(dirFd, name, mode, AT_EACCESS); }
ssize_t FileOps::read(int fd, void* buffer, size_t size) { return ::read(fd, buffer, size); }
ssize_t FileOps::write(int fd, const void* data, size_t size) { return ::write(fd, data, size); }
int FileOps::fchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }
int FileOps::fchown(int fd, uid_t owner, gid_t group) { return ::fchown(fd, owner, group); }
int FileOps::fsync(int fd) { return ::fsync(fd); }
int FileOps::close(int fd) { return ::close(fd); }
int FileOps::linkAt(int fd, int dirFd, const char* name) {
  // Through /proc any user may link the file; AT_EMPTY_PATH needs a privilege.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  const int rc = ::linkat(AT_FDCWD, self.c_str(), dirFd, name, AT_SYMLINK_FOLLOW);
  if (rc == 0 || errno != ENOENT) return rc;  // ENOENT: no /proc here
  return ::linkat(fd, "", dirFd, name, AT_EMPTY_PATH);
}
int FileOps::renameAt(int dirFd, const char* from, const char* to) { return ::renameat(dirFd, from, dirFd, to); }
int FileOps::unlinkAt(int dirFd, const char* name) { return ::unlinkat(dirFd, name, 0); }

FileOps& systemFileOps() {
  static FileOps ops;
  return ops;
}

namespace {

std::string systemError(int code) { return std::system_category().message(code); }

struct WriteOptions {
  bool append = false;
  bool create = true;
  bool createNew = false;
};

// Absent or not valid JSON write options give the defaults: create, replace the contents.
WriteOptions parseWriteOptions(const std::optional<std::string>& header) {
  WriteOptions defaults;
  if (!header) return defaults;
  nlohmann::json parsed = nlohmann::json::parse(*header, nullptr, false);
  if (!parsed.is_object()) return defaults;
  WriteOptions options;
  for (auto [field, name] :
       {std::pair{&options.append, "append"}, {&options.create, "create"}, {&options.createNew, "createNew"}}) {
    auto it = parsed.find(name);
    if (it == parsed.end() || it->is_null()) continue;
    if (!it->is_boolean()) return defaults;
    *field = it->get<bool>();
  }
  return options;
}

bool hasUrlScheme(std::string_view text, std::string_view* scheme) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon < 2) return false;  // "C:" is a drive, not a scheme
  auto isAlpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!isAlpha(text[0])) return false;
  for (size_t i = 1; i < colon; ++i) {
    char c = text[i];
    if (!(isAlpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) return false;
  }
  *scheme = text.substr(0, colon);
  return true;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// file:///p, file://localhost/p and file:/p name a local file; nothing else does.
std::optional<std::string> filePathOfUrl(std::string_view url, std::string_view scheme) {
  if (!equalsIgnoreCase(scheme, "file")) return std::nullopt;
  std::string_view rest = url.substr(scheme.size() + 1);
  auto end = rest.find_first_of("?#");
  if (end != std::string_view::npos) rest = rest.substr(0, end);
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    auto slash = rest.find('/');
    std::string_view host = rest.substr(0, slash);
    if (!host.empty() && !equalsIgnoreCase(host, "localhost")) return std::nullopt;
    if (slash == std::string_view::npos) return std::nullopt;
    rest = rest.substr(slash);
  }
  if (rest.empty() || rest[0] != '/') return std::nullopt;
  return percentDecode(rest);
}

bool hasParentComponent(std::string_view path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

std::string temporaryName() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char digits[] = "0123456789abcdef";
  std::string name(kTemporaryPrefix);
  std::uint64_t r = rng();
  for (int i = 0; i < 16; ++i) name += digits[(r >> (i * 4)) & 15];
  return name.append(kTemporarySuffix);
}

class PathWriter {
 public:
  PathWriter(FileOps& ops, std::string shownPath) : ops_(ops), shown_(std::move(shownPath)) {}
  ~PathWriter() {
    if (fd_ >= 0) ops_.close(fd_);
    if (!tempName_.empty()) ops_.unlinkAt(dirFd_, tempName_.c_str());
    if (lockFd_ >= 0) ::close(lockFd_);
    if (dirFd_ >= 0) ops_.close(dirFd_);
  }

  BridgeResult write(const std::string& target, std::span<const std::uint8_t> bytes, const WriteOptions& options,
                     FolderId granted) {
    auto slash = target.rfind('/');
    std::string dir = slash == 0 ? "/" : target.substr(0, slash);
    std::string name = target.substr(slash + 1);
    if (name.empty()) return openFailure(EISDIR);

    dirFd_ = ops_.openDirectory(dir.c_str());
    if (dirFd_ < 0) return openFailure(errno);
    struct stat folder {};
    if (ops_.fstatAt(dirFd_, "", &folder, AT_EMPTY_PATH) != 0) return openFailure(errno);
    if (FolderId{folder.st_dev, folder.st_ino} != granted) return BridgeResult::failure("forbidden path: " + shown_);

    struct stat existing {};
    bool exists = ops_.fstatAt(dirFd_, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
    if (!exists && errno != ENOENT) return openFailure(errno);
    if (exists && S_ISDIR(existing.st_mode)) return openFailure(EISDIR);
    // The path was resolved through every link, so a link here is a loop, or one swapped in since.
    if (exists && S_ISLNK(existing.st_mode)) return openFailure(ELOOP);
    if (!exists && !options.create && !options.createNew) return openFailure(ENOENT);
    if (exists && options.createNew) return openFailure(EEXIST);
    const bool replacing = exists && S_ISREG(existing.st_mode);
    // A rename needs only the folder's permission: a file the user may not write is refused, as
    // opening it for writing would be.
    if (replacing && ops_.accessAt(dirFd_, name.c_str(), W_OK) != 0) return openFailure(errno);

    if (!openTemporary(replacing)) {
      const int code = errno;
      if (code == EACCES || code == EPERM || code == EROFS)
        return writeInPlace(name, bytes, options, exists, existing, code);
      return openFailure(code);
    }
    // Owner first; set-ID bits are never carried over to a file the writer may own. A new file
    // that cannot have the old one's owner, group or mode would change them: the old file is
    // written in place instead.
    if (replacing && (ops_.fchown(fd_, existing.st_uid, existing.st_gid) != 0 ||
                      ops_.fchmod(fd_, existing.st_mode & 0777) != 0)) {
      dropTemporary();
      return writeInPlace(name, bytes, options, exists, existing, EPERM);
    }
    if (options.append && replacing && !copyExisting(name)) return writeFailure(errno);
    if (!writeAll(bytes.data(), bytes.size())) return writeFailure(errno);
    if (ops_.fsync(fd_) != 0) return writeFailure(errno);
    if (tempName_.empty() && !nameTemporary()) return writeFailure(errno);
    int fd = fd_;
    fd_ = -1;
    if (ops_.close(fd) != 0) return writeFailure(errno);  // a deferred disk-full shows up here
    if (ops_.renameAt(dirFd_, tempName_.c_str(), name.c_str()) != 0) return writeFailure(errno);
    tempName_.clear();
    // The new name is only safe from a power loss once the folder is on disk too.
    if (ops_.fsync(dirFd_) != 0) return writeFailure(errno);
    return BridgeResult::success(nullptr);
  }

 private:
  // An unnamed file where the file system has them, so that a killed write leaves nothing behind;
  // elsewhere a named one, after removing those that killed writes left. A named one that will
  // take an old file's mode is the owner's alone until it has it: opened before, it could be read
  // through a descriptor taken meanwhile.
  bool openTemporary(bool replacing) {
    fd_ = ops_.openAt(dirFd_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd_ >= 0) return true;
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return false;
    removeStaleTemporaries();
    for (int attempt = 0; attempt < 8; ++attempt) {
      std::string candidate = temporaryName();
      fd_ = ops_.openAt(dirFd_, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, replacing ? 0600 : 0666);
      if (fd_ >= 0) {
        tempName_ = std::move(candidate);
        // The lock marks the file as in use until the write ends; a second descriptor holds it
        // past the close that comes before the rename.
        if (::flock(fd_, LOCK_EX) == 0) lockFd_ = ::dup(fd_);
        return true;
      }
      if (errno != EEXIST) return false;
    }
    return false;
  }

  void dropTemporary() {
    if (fd_ >= 0) ops_.close(fd_);
    fd_ = -1;
    if (!tempName_.empty()) ops_.unlinkAt(dirFd_, tempName_.c_str());
    tempName_.clear();
    if (lockFd_ >= 0) ::close(lockFd_);
    lockFd_ = -1;
  }

  // Our named temporaries that no write holds locked: their writers were killed.
  void removeStaleTemporaries() {
    const int listFd = ::openat(dirFd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* listing = listFd < 0 ? nullptr : ::fdopendir(listFd);
    if (!listing) {
      if (listFd >= 0) ::close(listFd);
      return;
    }
    while (const dirent* entry = ::readdir(listing)) {
      const std::string_view name = entry->d_name;
      if (!name.starts_with(kTemporaryPrefix) || !name.ends_with(kTemporarySuffix)) continue;
      const int fd = ::openat(dirFd_, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) continue;
      struct stat st {};
      if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
        ops_.unlinkAt(dirFd_, entry->d_name);
      ::close(fd);
    }
    ::closedir(listing);
  }

  bool nameTemporary() {
    for (int attempt = 0; attempt < 8; ++attempt) {
      std::string candidate = temporaryName();
      if (ops_.linkAt(fd_, dirFd_, candidate.c_str()) == 0) {
        tempName_ = std::move(candidate);
        return true;
      }
      if (errno != EEXIST) return false;
    }
    return false;
  }

  // The folder takes no new file, or the new file could not keep the old one's owner and mode;
  // the user may write this one. Written where it is, the file cannot keep its old contents: a
  // write that fails halfway leaves it cut short.
  BridgeResult writeInPlace(const std::string& name, std::span<const std::uint8_t> bytes, const WriteOptions& options,
                            bool exists, const struct stat& existing, int folderError) {
    if (exists && !S_ISREG(existing.st_mode)) return openFailure(folderError);
    int flags = O_WRONLY | O_CLOEXEC | O_NOFOLLOW | (options.append ? O_APPEND : O_TRUNC);
    if (!exists) flags |= O_CREAT | O_EXCL;
    fd_ = ops_.openAt(dirFd_, name.c_str(), flags, 0666);
    if (fd_ < 0) return openFailure(errno);
    if (!writeAll(bytes.data(), bytes.size())) return writeFailure(errno);
    if (ops_.fsync(fd_) != 0) return writeFailure(errno);
    int fd = fd_;
    fd_ = -1;
    if (ops_.close(fd) != 0) return writeFailure(errno);
    return BridgeResult::success(nullptr);
  }

  bool writeAll(const std::uint8_t* data, size_t size) {
    while (size > 0) {
      ssize_t n = ops_.write(fd_, data, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (n == 0) {
        errno = EIO;
        return false;
      }
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

  bool copyExisting(const std::string& name) {
    int fd = ops_.openAt(dirFd_, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0);
    if (fd < 0) return false;
    std::uint8_t buffer[65536];
    bool ok = true;
    for (;;) {
      ssize_t n = ops_.read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = n == 0;
        break;
      }
      if (!writeAll(buffer, static_cast<size_t>(n))) {
        ok = false;
        break;
      }
    }
    int saved = errno;
    ops_.close(fd);
    errno = saved;
    return ok;
  }

  BridgeResult openFailure(int code) {
    return BridgeResult::failure("failed to open file at path: " + shown_ + " with error: " + systemError(code));
  }
  BridgeResult writeFailure(int code) {
    return BridgeResult::failure("failed to write bytes to file at path: " + shown_ +
                                 " with error: " + systemError(code));
  }

  FileOps& ops_;
  std::string shown_;
  int dirFd_ = -1;
  int fd_ = -1;
  int lockFd_ = -1;
  std::string tempName_;
};

}  // namespace

BridgeResult writeFileBytes(const InvokeRequest& request, WriteScope& scope, FileOps& ops) {
  auto header = request.header("path");
  if (!header) return BridgeResult::failure("missing file path");
  std::string path = percentDecode(*header);
  if (!isValidUtf8(path)) return BridgeResult::failure("path is not a valid UTF-8");

  std::string_view scheme;
  if (hasUrlScheme(path, &scheme)) {
    auto filePath = filePathOfUrl(path, scheme);
    if (!filePath) return BridgeResult::failure("URL is not a valid path");
    if (!isValidUtf8(*filePath)) return BridgeResult::failure("path is not a valid UTF-8");
    path = *filePath;
  }
  if (path.empty()) return BridgeResult::failure("missing file path");
  // The system would stop reading the path at the NUL and write the file named before it.
  if (path.find('\0') != std::string::npos) return BridgeResult::failure("path contains a NUL character");
  if (hasParentComponent(path))
    return BridgeResult::failure("cannot use a path with a parent-folder component (..): " + path);

  WriteOptions options = parseWriteOptions(request.header("options"));

  // A JSON list of small numbers already arrived as bytes (readJsonBody); any other JSON is refused.
  if (request.body.kind != InvokeBody::Kind::Bytes) return BridgeResult::failure("unexpected invoke body");

  std::string target = canonicalPath(path);
  auto folder = scope.folderOf(target);
  if (!folder) return BridgeResult::failure("forbidden path: " + path);

  return PathWriter(ops, path).write(target, request.body.bytes, options, *folder);
}

}  // namespace quillmere
