#pragma once
// "plugin:fs|write_file": whole-file writes to paths the save dialog returned during the run.
#include <sys/stat.h>
#include <sys/types.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/bridgeTypes.h"

namespace quillmere {

// A folder as the file system knows it, whatever path leads there.
struct FolderId {
  dev_t device = 0;
  ino_t inode = 0;
  friend bool operator==(const FolderId&, const FolderId&) = default;
};

// The paths that became writable during this run, in canonical form, each with the folder it was
// granted in. A write goes only into that same folder, so one swapped for a link after the
// check is refused.
class WriteScope {
 public:
  // Grants the path for the rest of the run; a path whose folder cannot be found is not granted.
  void allow(const std::string& path);
  std::optional<FolderId> folderOf(const std::string& canonicalPath) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, FolderId> paths_;
};

// Absolute path with "." dropped and every symlink resolved, a link to nothing included; the
// missing tail (a file not yet created) is appended as written.
std::string canonicalPath(const std::string& path);

// The system calls a write goes through, so tests can fail any one of them.
// Each returns what the POSIX call returns and leaves errno set on failure.
struct FileOps {
  virtual ~FileOps() = default;
  virtual int openDirectory(const char* path);
  virtual int openAt(int dirFd, const char* name, int flags, mode_t mode);
  virtual int fstatAt(int dirFd, const char* name, struct stat* out, int flags);
  virtual int accessAt(int dirFd, const char* name, int mode);  // with the effective ids
  virtual ssize_t read(int fd, void* buffer, size_t size);
  virtual ssize_t write(int fd, const void* data, size_t size);
  virtual int fchmod(int fd, mode_t mode);
  virtual int fchown(int fd, uid_t owner, gid_t group);
  virtual int fsync(int fd);
  virtual int close(int fd);
  virtual int linkAt(int fd, int dirFd, const char* name);  // gives an unnamed file a name
  virtual int renameAt(int dirFd, const char* from, const char* to);
  virtual int unlinkAt(int dirFd, const char* name);
};

FileOps& systemFileOps();

// Named temporaries, for file systems without unnamed files: ".quillmere-write-<hex>.tmp".
inline constexpr std::string_view kTemporaryPrefix = ".quillmere-write-";
inline constexpr std::string_view kTemporarySuffix = ".tmp";

// Header `path` (percent-encoded), header `options` (JSON write options, optional), body bytes.
// The bytes go into an unnamed file in the target's folder, which a rename puts in place, so a
// failed or killed write leaves what was there. An existing file the user may not write is
// refused. A replaced file keeps its permission bits (without set-ID or sticky bits), its owner
// and its group; hard links to it and its ACLs are not kept. Where the folder takes no new file,
// or the new one could not have the old one's owner or group, the file is written in place
// instead, and that cannot keep the old contents on failure. A path through a link, to a file or
// to nothing, writes where the link leads; the link stays.
BridgeResult writeFileBytes(const InvokeRequest& request, WriteScope& scope, FileOps& ops = systemFileOps());

}  // namespace quillmere
