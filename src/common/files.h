// File helpers. Every whole file the agent writes goes through ReplaceFile, so a crash or a
// full disk never leaves a truncated file behind: a torn state file would stop account sync
// or log shipping for good, a torn sshd_config locks everyone out at sshd's next start.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace quillmere::files {

// An owned file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept { return std::exchange(fd_, -1); }
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

// Reads the whole file. Errors read like "open PATH: No such file or directory" and carry
// errno (so err.is(Errc::NotExist) tells a missing file).
Result<std::string> ReadFile(const std::string& path);

// Replaces `path` atomically with `data`: a temporary file in the same directory
// (O_EXCL|O_CLOEXEC, mode 0600), given `newFileMode` when `path` does not exist yet or the
// existing file's mode and owner when it does, fsync, rename over `path`, fsync of the
// directory. A `path` that is a symbolic link is replaced at its target. The temporary file
// is removed on every failure.
Status ReplaceFile(const std::string& path, std::string_view data, mode_t newFileMode);

// Like ReplaceFile, but the file must not exist yet: the rename is a link that fails with
// EEXIST instead of replacing (agent.key is created exactly once).
Status CreateFileExclusive(const std::string& path, std::string_view data, mode_t mode);

// Creates `path` and any missing parents with `mode` (before the umask). Existing
// directories are accepted unchanged; an existing non-directory is an error.
Status MakeDirs(const std::string& path, mode_t mode);

// Removes a file or an empty directory. A missing path is an error with Errc::NotExist.
Status Remove(const std::string& path);
// Removes a file; a missing one is no error.
Status RemoveIfExists(const std::string& path);
// Removes `path` and everything below it. Symbolic links are removed, never followed, so a
// link planted in a directory cannot make this remove anything outside it. A missing path
// is no error.
Status RemoveAll(const std::string& path);

// Renames, fsyncing the destination's directory.
Status Rename(const std::string& from, const std::string& to);

struct DirEntry {
  std::string name;
  bool isDir = false;  // a directory (not followed through symbolic links)
};
// The entries of a directory except "." and "..", in ascending byte order of their names.
Result<std::vector<DirEntry>> ListDir(const std::string& path);

// fsync of a directory, so a rename or unlink inside it survives a crash.
Status SyncDir(const std::string& path);

// The directory part of a path: everything before the last "/", "." when there is none.
std::string DirName(std::string_view path);
// The directory holding `path`, split off as written: everything before the last "/"; "."
// when there is none; "/" for a file in the root directory. Unlike DirName nothing is
// cleaned lexically: "a/../b" must stay for the kernel to resolve when "a" is a symbolic
// link.
std::string ParentDir(std::string_view path);
// Joins and normalises like a lexical path clean ("a//b/../c" -> "a/c").
std::string JoinClean(std::string_view dir, std::string_view name);

bool Exists(const std::string& path) noexcept;

}  // namespace quillmere::files
