// File helpers. Every whole file the agent writes goes through ReplaceFile, so a crash or a
// full disk never leaves a truncated file behind: a torn state file would stop account sync
// or log shipping for good, a torn sshd_config locks everyone out at sshd's next start.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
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

// What a symbolic link at the last component of a path means. Links further up the path
// are the host's layout and always followed.
enum class Links {
  // The operator's file (the configuration, /etc/ssh/sshd_config): a link there is the
  // operator's choice, so the file is read and replaced at the link's target.
  Follow,
  // A file or directory of the agent's own (the state directory and everything in it, the
  // user CA key file, the sshd drop-in): the agent never made a link there, so it never
  // writes through one. A replacement renames over the link itself, making or listing a
  // directory refuses one, and so does a read, together with anything else that is not a
  // regular file: the reading form for what leaves the host (the spool's batches). What
  // stays on the host, such as a state file, may be read through the link: the write that
  // follows replaces the link and leaves what it pointed at as it was.
  NoFollow,
};

// open(2) with an error that reads like "open PATH: No such file or directory". With
// Links::NoFollow a symbolic link at `path` is refused ("open PATH: is a symbolic link,
// refused").
StatusOr<UniqueFd> Open(const std::string& path, int flags, mode_t mode, Links links);

// Writes all of `data` to `fd`, going on after a short write (a full pipe, a signal) and an
// interrupted call. A failure reads like "write PATH: No space left on device" ("write: ..."
// when `path` is empty) and carries errno; a write that makes no progress fails with EIO
// rather than spinning. The one write loop of the agent: files, the log, authorized_keys,
// the usage text.
Status WriteAll(int fd, std::string_view data, std::string_view path);

// Fills all of `out` from `offset` of `fd` on, going on after a short read and an interrupted
// call: false for a read error or a file that ends before `out` is full.
bool ReadFullAt(int fd, std::size_t offset, std::string& out);

// The ceilings of the files the agent reads whole or line by line that are no log source.
// The configuration, certificates, keys, status.json and the agent's small state files stay
// far below a mebibyte; what grows with the host's users or log files (passwd, group, shadow,
// login.defs, sshd_config, the account and log state) gets room for 100 000 of them.
inline constexpr std::size_t kMaxSmallFileBytes = std::size_t{1} << 20;
inline constexpr std::size_t kMaxGrowingFileBytes = std::size_t{64} << 20;

// "read PATH: larger than N bytes": a file over its reader's ceiling.
Error TooLarge(const std::string& path, std::size_t maxBytes);

// Opens `path` for reading as a regular file of at most `maxBytes` bytes, never blocking on
// what is not one (a FIFO with no writer, a terminal): "read PATH: not a regular file". A
// directory that the operator named (Links::Follow) reads as the kernel says it: "read PATH:
// Is a directory". A larger file fails with TooLarge at once, whatever a sparse file's holes
// would read as; one that grows later is for the reader to hold to the ceiling. Open's errors
// otherwise. The one way the agent opens a file that is no log source.
StatusOr<UniqueFd> OpenRegular(const std::string& path, std::size_t maxBytes, Links links);

// Reads the whole file, a regular file (OpenRegular) of at most `maxBytes` bytes. Errors read
// like "open PATH: No such file or directory" and carry errno (so err.is(Errc::NotExist)
// tells a missing file). With Links::NoFollow a symbolic link is refused.
StatusOr<std::string> ReadFile(const std::string& path, std::size_t maxBytes,
                               Links links = Links::Follow);

// Whether a replaced file must also survive a crash of the host.
enum class Durability {
  // Flushed before it takes the old file's place, and the rename flushed too: every file
  // whose loss or an empty copy of which would cost something after a crash.
  Synced,
  // Atomic for every reader, but left to the kernel's own writeback: only for a file the
  // agent writes afresh every cycle and no one relies on across a crash (status.json, which
  // the next cycle rewrites). Two flushes were most of what an unchanged cycle wrote.
  Unsynced,
};

// Replaces `path` atomically with `data`: a temporary file in the same directory
// (O_EXCL|O_CLOEXEC, mode 0600), given `newFileMode` when `path` does not exist yet or the
// existing file's mode and owner when it does, fsync, rename over `path`, fsync of the
// directory (no fsync at all with Durability::Unsynced). A `path` that is a symbolic link is
// replaced at its target with Links::Follow; with Links::NoFollow the link itself is replaced
// by a new file (of `newFileMode`). The temporary file is removed on every failure.
Status ReplaceFile(const std::string& path, std::string_view data, mode_t newFileMode,
                   Links links = Links::Follow, Durability durability = Durability::Synced);

// ReplaceFile with Links::NoFollow, for a file of the agent's own, unless `current` (its bytes
// as last read, nullopt when there were none) already holds exactly `data` and `path` is a
// regular file: a link in its place is replaced even when what it leads to holds the bytes.
Status ReplaceOwnFileIfChanged(const std::string& path, std::string_view data, mode_t newFileMode,
                               const std::optional<std::string>& current);

// A file's bytes handed over in pieces, so that a large one is never held whole: the producer
// gives each piece to `put` in turn and stops at the first failure `put` returns, returning it.
// It may be called more than once and must give the same bytes each time.
using PutPiece = std::function<Status(std::string_view piece)>;
using Pieces = std::function<Status(const PutPiece& put)>;
// ReplaceOwnFileIfChanged for bytes given in pieces (each written as it comes, so pieces of
// some kilobytes make few writes): `pieces` runs once to compare with `current`, and once more
// to write the file when that differs.
Status ReplaceOwnFileIfChanged(const std::string& path, const Pieces& pieces, mode_t newFileMode,
                               const std::optional<std::string>& current);

// Like ReplaceFile, but the file must not exist yet: the rename is a link that fails with
// EEXIST instead of replacing (agent.key is created exactly once).
Status CreateFileExclusive(const std::string& path, std::string_view data, mode_t mode);

// Creates `path` and any missing parents with `mode` (before the umask). Existing
// directories are accepted unchanged; an existing non-directory is an error. With
// Links::NoFollow a symbolic link at `path` itself is refused ("open PATH: is a symbolic
// link, refused"); its parents may still be links.
Status MakeDirs(const std::string& path, mode_t mode, Links links = Links::Follow);

// Creates `path` (never through a symbolic link: O_EXCL|O_NOFOLLOW) with `data` and `mode`
// (before the umask), and makes it durable with fsync before returning. A failed write
// leaves no file behind.
Status WriteNewFile(const std::string& path, std::string_view data, mode_t mode);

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
  bool isDir = false;      // a directory (not followed through symbolic links)
  bool isRegular = false;  // a regular file (a symbolic link to one is not)
};
// The entries of a directory except "." and "..", in ascending byte order of their names.
// With Links::NoFollow a directory that is a symbolic link is refused.
StatusOr<std::vector<DirEntry>> ListDir(const std::string& path, Links links = Links::Follow);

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

// What stat(2) says about a path, symbolic links followed.
struct FileInfo {
  bool isDir = false;
  bool isRegular = false;
  std::int64_t size = 0;
};
// The one stat probe. Errors read like "stat PATH: No such file or directory" and carry errno
// (err.is(Errc::NotExist) tells a missing path; a dangling link is one).
StatusOr<FileInfo> Stat(const std::string& path);

// Whether anything answers at `path` (a dangling link does not).
bool Exists(const std::string& path);

}  // namespace quillmere::files
