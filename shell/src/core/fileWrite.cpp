#include "fileWrite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <random>
#include <system_error>

namespace quillmere {
namespace fs = std::filesystem;

void WriteScope::allow(const std::string& path) {
  std::string canonical = canonicalPath(path);
  std::lock_guard<std::mutex> lock(mutex_);
  paths_.insert(std::move(canonical));
}

bool WriteScope::allows(const std::string& canonical) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return paths_.count(canonical) != 0;
}

std::string canonicalPath(const std::string& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(fs::path(path), ec);
  if (ec) absolute = fs::path(path);
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  if (ec) return absolute.lexically_normal().string();
  return resolved.string();
}

int FileOps::openDirectory(const char* path) { return ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC); }
int FileOps::openAt(int dirFd, const char* name, int flags, mode_t mode) { return ::openat(dirFd, name, flags, mode); }
int FileOps::fstatAt(int dirFd, const char* name, struct stat* out, int flags) {
  return ::fstatat(dirFd, name, out, flags);
}
ssize_t FileOps::read(int fd, void* buffer, size_t size) { return ::read(fd, buffer, size); }
ssize_t FileOps::write(int fd, const void* data, size_t size) { return ::write(fd, data, size); }
int FileOps::fchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }
int FileOps::fsync(int fd) { return ::fsync(fd); }
int FileOps::close(int fd) { return ::close(fd); }
int FileOps::renameAt(int dirFd, const char* from, const char* to) { return ::renameat(dirFd, from, dirFd, to); }
int FileOps::unlinkAt(int dirFd, const char* name) { return ::unlinkat(dirFd, name, 0); }

FileOps& systemFileOps() {
  static FileOps ops;
  return ops;
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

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

// Bytes, or a JSON list of whole numbers 0..255; anything else is refused, never wrapped.
std::optional<std::vector<std::uint8_t>> bodyBytes(const InvokeBody& body) {
  if (body.kind == InvokeBody::Kind::Bytes) return body.bytes;
  if (!body.json.is_array()) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(body.json.size());
  for (const auto& v : body.json) {
    if (v.is_number_unsigned()) {
      auto n = v.get<std::uint64_t>();
      if (n > 255) return std::nullopt;
      bytes.push_back(static_cast<std::uint8_t>(n));
    } else if (v.is_number_integer()) {
      auto n = v.get<std::int64_t>();
      if (n < 0 || n > 255) return std::nullopt;
      bytes.push_back(static_cast<std::uint8_t>(n));
    } else if (v.is_number_float()) {
      double d = v.get<double>();
      if (!(d >= 0 && d <= 255) || d != static_cast<double>(static_cast<int>(d))) return std::nullopt;
      bytes.push_back(static_cast<std::uint8_t>(d));
    } else {
      return std::nullopt;
    }
  }
  return bytes;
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
  std::string name = ".quillmere-write-";
  std::uint64_t r = rng();
  for (int i = 0; i < 16; ++i) name += digits[(r >> (i * 4)) & 15];
  return name + ".tmp";
}

class PathWriter {
 public:
  PathWriter(FileOps& ops, std::string shownPath) : ops_(ops), shown_(std::move(shownPath)) {}
  ~PathWriter() {
    if (tempFd_ >= 0) ops_.close(tempFd_);
    if (!tempName_.empty()) ops_.unlinkAt(dirFd_, tempName_.c_str());
    if (dirFd_ >= 0) ops_.close(dirFd_);
  }

  BridgeResult write(const std::string& target, const std::vector<std::uint8_t>& bytes, const WriteOptions& options) {
    auto slash = target.rfind('/');
    std::string dir = slash == 0 ? "/" : target.substr(0, slash);
    std::string name = target.substr(slash + 1);
    if (name.empty()) return openFailure(EISDIR);

    dirFd_ = ops_.openDirectory(dir.c_str());
    if (dirFd_ < 0) return openFailure(errno);

    struct stat existing {};
    bool exists = ops_.fstatAt(dirFd_, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
    if (!exists && errno != ENOENT) return openFailure(errno);
    if (exists && S_ISDIR(existing.st_mode)) return openFailure(EISDIR);
    if (!exists && !options.create && !options.createNew) return openFailure(ENOENT);
    if (exists && options.createNew) return openFailure(EEXIST);

    for (int attempt = 0; attempt < 8 && tempFd_ < 0; ++attempt) {
      std::string candidate = temporaryName();
      tempFd_ = ops_.openAt(dirFd_, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (tempFd_ >= 0)
        tempName_ = candidate;
      else if (errno != EEXIST)
        break;
    }
    if (tempFd_ < 0) return openFailure(errno);
    // Keep the permissions of the file being replaced; failing to is not worth a failed save.
    if (exists && S_ISREG(existing.st_mode)) ops_.fchmod(tempFd_, existing.st_mode & 07777);

    if (options.append && exists && S_ISREG(existing.st_mode)) {
      if (!copyExisting(name)) return writeFailure(errno);
    }
    if (!writeAll(bytes.data(), bytes.size())) return writeFailure(errno);
    if (ops_.fsync(tempFd_) != 0) return writeFailure(errno);
    int fd = tempFd_;
    tempFd_ = -1;
    if (ops_.close(fd) != 0) return writeFailure(errno);  // a deferred disk-full shows up here
    if (ops_.renameAt(dirFd_, tempName_.c_str(), name.c_str()) != 0) return writeFailure(errno);
    tempName_.clear();
    return BridgeResult::success(nullptr);
  }

 private:
  bool writeAll(const std::uint8_t* data, size_t size) {
    while (size > 0) {
      ssize_t n = ops_.write(tempFd_, data, size);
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
  int tempFd_ = -1;
  std::string tempName_;
};

}  // namespace

std::string percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool isValidUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    size_t len;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else
      return false;
    if (i + len > text.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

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
  if (hasParentComponent(path))
    return BridgeResult::failure("cannot use a path with a parent-folder component (..): " + path);

  WriteOptions options = parseWriteOptions(request.header("options"));

  auto bytes = bodyBytes(request.body);
  if (!bytes) return BridgeResult::failure("unexpected invoke body");

  std::string target = canonicalPath(path);
  if (!scope.allows(target)) return BridgeResult::failure("forbidden path: " + path);

  return PathWriter(ops, path).write(target, *bytes, options);
}

}  // namespace quillmere
