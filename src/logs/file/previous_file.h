// The file a followed path named before it was rotated, found again by what identifies it, so
// that what it holds past the stored position is read before the new file.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/files.h"
#include "logs/file/path_watcher.h"
#include "logs/store.h"

namespace quillmere::logs {

// A source keeps at most this many files: the one it read last, the one before it, and those
// that appeared at its path since. More files than that between two passes are reported, and
// only the ones kept are read.
inline constexpr std::size_t kMaxKeptFiles = 8;

// The descriptors of the files that file sources read last, held open across passes: a file
// that rotation renamed or unlinked stays readable through them. Each source keeps the file
// it read last and the one before it, so a pass whose positions were not stored can still
// finish the older file; and, for a source whose path it follows, every file that appeared
// at the path after them, in the order they appeared, so that a file rotated in and out
// again between two passes is read too.
class KeptFiles {
 public:
  KeptFiles();
  ~KeptFiles();
  KeptFiles(const KeptFiles&) = delete;
  KeptFiles& operator=(const KeptFiles&) = delete;

  // A new descriptor of the file of `inode` kept for source `id`; none when it is not kept.
  files::UniqueFd find(const std::string& id, std::uint64_t inode) const;
  // A new descriptor of the file that appeared at the path of `id` after the file of `inode`;
  // none when no later one is kept.
  files::UniqueFd after(const std::string& id, std::uint64_t inode) const;
  // Keeps the file of `fd` for `id` as the one read last, with the one kept before it when
  // that is another file, and the files that appeared after it.
  void keep(const std::string& id, int fd, std::uint64_t inode);
  // From now on keeps every file that appears at `path` for `id` (if `admits` admits it)
  // until it is read; without a way to watch paths, reported once and nothing is followed.
  void follow(const std::string& id, const std::string& path, std::function<bool(int fd)> admits);
  // Closes the files of every source not in `ids`, and stops following their paths.
  void keepOnly(const std::set<std::string>& ids);

 private:
  struct Kept {
    files::UniqueFd fd;
    std::uint64_t inode = 0;
    bool appeared = false;  // came to the path after the ones before it (a copy never did)
  };
  using Chain = std::vector<Kept>;  // oldest first

  void appeared(const std::string& id, files::UniqueFd fd);
  static const Kept* keptAfter(const Chain& chain, std::uint64_t inode, std::ptrdiff_t step);

  mutable std::mutex mu_;  // guards kept_ and overfull_: files appear on the watcher's thread
  std::map<std::string, Chain> kept_;
  std::set<std::string> overfull_;  // sources whose overflow was reported
  bool cannotWatch_ = false;
  std::set<std::string> watchReported_;
  // Last: its thread is stopped before what it hands files to goes away.
  std::unique_ptr<PathWatcher> watcher_;
};

// True when the file at the path (status `st`, first bytes `head`, their digest
// `headSHA256`) is not the one `state` was read from, or was cut below its position.
bool movedOn(const SourceState& state, const struct stat& st, std::string_view head,
             const std::string& headSHA256);

// Where the previous file is looked for: the descriptors kept for `id` (may be null), and the
// directory the current file lies in (empty: none, when the path names no file). A file found
// is taken only when `admits` (when set) admits its descriptor; a compressed copy is
// decompressed at most `maxBytes` past the stored offset, and not once `ctx` is cancelled.
struct PreviousFileSearch {
  const KeptFiles* kept = nullptr;
  std::string id;
  std::string dir;
  std::uint64_t currentInode = 0;
  std::function<bool(int fd)> admits;
  const Context* ctx = nullptr;
  std::int64_t maxBytes = 0;
};

// The previous file as found: its descriptor (none when it was not found), and whether it is
// the image of a compressed copy, which holds only what this pass may read and is not kept.
struct PreviousFile {
  files::UniqueFd fd;
  bool inflated = false;
  bool whole = true;  // false: the image stops short of the copy's end
};

// The file `state` was read from, when it is not the current one: the kept descriptor of its
// inode, or in the directory the regular file of its inode (renamed away), or one whose head is
// the stored one and whose size is at least the stored offset (the copy of a file cut in
// place), or a gzip file whose content is such a copy (compressed before its rest was read).
StatusOr<PreviousFile> findPreviousFile(const SourceState& state, const PreviousFileSearch& where);

}  // namespace quillmere::logs
