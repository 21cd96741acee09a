#pragma once
// "plugin:fs|write_file": whole-file writes to paths the save dialog returned during the run.
#include <sys/stat.h>
#include <sys/types.h>

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "bridgeTypes.h"

namespace quillmere {

// The paths that became writable during this run, held in canonical form.
class WriteScope {
 public:
  void allow(const std::string& path);
  bool allows(const std::string& canonicalPath) const;

 private:
  mutable std::mutex mutex_;
  std::set<std::string> paths_;
};

// Absolute path with "." dropped and every symlink of the existing part resolved; the
// missing tail (a file not yet created) is appended as written.
std::string canonicalPath(const std::string& path);

// The system calls a write goes through, so tests can fail any one of them.
// Each returns what the POSIX call returns and leaves errno set on failure.
struct FileOps {
  virtual ~FileOps() = default;
  virtual int openDirectory(const char* path);
  virtual int openAt(int dirFd, const char* name, int flags, mode_t mode);
  virtual int fstatAt(int dirFd, const char* name, struct stat* out, int flags);
  virtual ssize_t read(int fd, void* buffer, size_t size);
  virtual ssize_t write(int fd, const void* data, size_t size);
  virtual int fchmod(int fd, mode_t mode);
  virtual int fsync(int fd);
  virtual int close(int fd);
  virtual int renameAt(int dirFd, const char* from, const char* to);
  virtual int unlinkAt(int dirFd, const char* name);
};

FileOps& systemFileOps();

// Percent-decodes; a "%" not followed by two hex digits stays as it is.
std::string percentDecode(std::string_view text);
bool isValidUtf8(std::string_view text);

// Header `path` (percent-encoded), header `options` (JSON write options, optional), body bytes.
// The file is replaced through a temporary file in the same folder, so a failed write leaves
// what was there.
BridgeResult writeFileBytes(const InvokeRequest& request, WriteScope& scope, FileOps& ops = systemFileOps());

}  // namespace quillmere
