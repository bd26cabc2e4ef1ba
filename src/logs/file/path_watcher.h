// Files that appear at followed paths between two passes, opened the moment they appear: a
// file that rotation puts at a path and moves away again before the next pass is read through
// its descriptor, not lost.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "common/error.h"
#include "common/files.h"

namespace quillmere::logs {

class PathWatcher {
 public:
  // Gets each file that appeared at the path of source `id`, on the watcher's own thread.
  using Appeared = std::function<void(const std::string& id, files::UniqueFd fd)>;
  // Which files may be taken for a source (its roots).
  using Admits = std::function<bool(int fd)>;

  explicit PathWatcher(Appeared appeared);
  // Stops the watcher's thread and waits for it.
  ~PathWatcher();
  PathWatcher(const PathWatcher&) = delete;
  PathWatcher& operator=(const PathWatcher&) = delete;

  // Starts the thread; an error when the kernel gives no inotify instance or thread.
  Status start();
  // From now on, a regular file created or moved to `path` is opened (never through a
  // symbolic link) and, if `admits` admits it, handed on for `id`.
  Status watch(const std::string& id, const std::string& path, Admits admits);
  // Stops watching the paths of every source not in `ids`.
  void watchOnly(const std::set<std::string>& ids);

 private:
  struct Followed {
    std::string dir;
    std::string name;
    int wd = -1;
    Admits admits;
  };

  void run();
  void drain();
  void opened(int wd, std::string_view name);
  void unwatchUnused(int wd);

  Appeared appeared_;
  std::mutex mu_;  // guards followed_
  std::map<std::string, Followed> followed_;
  files::UniqueFd inotify_;
  files::UniqueFd wake_;
  std::thread thread_;
};

}  // namespace quillmere::logs
