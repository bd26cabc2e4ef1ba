// File tailing: the lines appended to a log file since the stored position, rotation by
// inode, truncation, a file replaced in place (told by its head), and a first read that starts
// near the end of a large file. Only a regular file is read, a bounded amount per pass, and a
// server-named one only where the configuration's roots allow.
#include "logs/file/file_source.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "common/c_ptr.h"
#include "common/context.h"
#include "common/files.h"
#include "common/line_reader.h"
#include "common/log.h"
#include "common/strings.h"
#include "logs/batch.h"
#include "logs/collect/source_result.h"
#include "logs/collect/sources.h"
#include "logs/file/head.h"
#include "logs/file/line_events.h"
#include "logs/file/previous_file.h"
#include "logs/instant.h"
#include "logs/parse/parsers.h"
#include "logs/shared/text.h"
#include "logs/store.h"

namespace quillmere::logs {
namespace {

std::string_view trimLineEnd(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// Where this read starts: the stored offset, or the file's start after rotation or
// truncation, or its last kFirstReadWindow bytes on a first read of a large file.
std::int64_t startPosition(const SourceState& state, std::int64_t size, std::uint64_t inode) {
  std::int64_t start = std::max<std::int64_t>(state.Offset, 0);
  if (state.Inode == 0 && state.Offset == 0 && size > kFirstReadWindow) {
    start = size - kFirstReadWindow;
  }
  if (state.Inode != 0 && inode != 0 && state.Inode != inode) start = 0;
  if (size < start) start = 0;
  return start;
}

// True when `start` lies inside a line: the byte before it is not a newline. The text up to
// the next boundary is then either part of a line whose beginning is outside the first-read
// window, or the rest of a last line that an earlier read already delivered; neither is
// delivered as a line of its own.
StatusOr<bool> startsInsideLine(int fd, const std::string& citedPath, std::int64_t start) {
  if (start == 0) return false;
  for (;;) {
    char before = 0;
    ssize_t n = ::pread(fd, &before, 1, start - 1);
    if (n >= 0) return n == 1 && before != '\n';
    if (errno != EINTR) return Fail(Error::FromErrno(errno, "read", citedPath));
  }
}

// ---- Opening: a regular file, and for a server-named source one inside the roots ----------

// O_NONBLOCK: a FIFO at the path must not stall the cycle in open or read; O_NOCTTY: a
// terminal never becomes the agent's.
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

// A root as paths are compared with it: resolved like them, or as written (without trailing
// slashes) when it cannot be resolved, so a missing root matches nothing that exists.
std::string resolvedRoot(const std::string& root) {
  if (CPtr<char, std::free> real{::realpath(root.c_str(), nullptr)}) return real.get();
  std::string_view r = root;
  while (r.size() > 1 && r.back() == '/') r.remove_suffix(1);
  return std::string(r);
}

bool underRoot(std::string_view path, std::string_view root) {
  if (root == "/") return strings::HasPrefix(path, "/");
  return strings::HasPrefix(path, root) && (path.size() == root.size() || path[root.size()] == '/');
}

bool underAnyRoot(std::string_view path, const std::vector<std::string>& resolvedRoots) {
  return std::any_of(resolvedRoots.begin(), resolvedRoots.end(),
                     [&](const std::string& root) { return underRoot(path, root); });
}

std::vector<std::string> resolvedAll(const std::vector<std::string>& roots) {
  std::vector<std::string> resolved;
  resolved.reserve(roots.size());
  for (const std::string& root : roots) resolved.push_back(resolvedRoot(root));
  return resolved;
}

// True when the file `fd` holds lies in one of the roots (or the source has none): a previous
// file found beside a server-named one is held to the same rule.
bool heldWithinRoots(int fd, const FileSource& source) {
  if (!source.Roots) return true;
  StatusOr<std::string> path = openedPath(fd);
  return path && underAnyRoot(*path, resolvedAll(*source.Roots));
}

Error outsideRoots(const std::string& citedPath) {
  return Error("log file outside log_file_roots: " + citedPath);
}

// What opening a source's file gave: the descriptor, or none when the file does not exist.
using OpenResult = StatusOr<files::UniqueFd>;

OpenResult openAnywhere(const std::string& path, const std::string& citedPath) {
  files::UniqueFd fd(::open(path.c_str(), kOpenFlags));
  if (!fd && errno != ENOENT) return Fail(Error::FromErrno(errno, "open", citedPath));
  return fd;
}

// The path is resolved (made absolute, "." and ".." and every symbolic link followed) and
// checked before anything is opened, and the resolved path is what is opened, its last part
// not followed again. A directory on the way may still be swapped for a link between the
// check and the open, so the file the descriptor holds is checked once more: its own path is
// the one that counts.
OpenResult openWithinRoots(const std::string& path, const std::vector<std::string>& roots,
                           const std::string& citedPath) {
  CPtr<char, std::free> resolved{::realpath(path.c_str(), nullptr)};
  if (!resolved) {
    if (errno == ENOENT) return files::UniqueFd();
    return Fail(Error::FromErrno(errno, "resolve", citedPath));
  }
  const std::vector<std::string> resolvedRoots = resolvedAll(roots);
  if (!underAnyRoot(resolved.get(), resolvedRoots)) return Fail(outsideRoots(citedPath));

  files::UniqueFd fd(::open(resolved.get(), kOpenFlags | O_NOFOLLOW));
  if (!fd) {
    if (errno == ENOENT) return fd;
    return Fail(Error::FromErrno(errno, "open", citedPath));
  }
  StatusOr<std::string> opened = openedPath(fd.get());
  if (!opened) return Fail(opened.error());
  if (!underAnyRoot(*opened, resolvedRoots)) return Fail(outsideRoots(citedPath));
  return fd;
}

// The non-empty lines of one read, kept in one text until the read ends, so that their events
// are encoded newest first straight into the batch.
class PendingLines {
 public:
  void reserve(std::size_t lines, std::size_t bytes) {
    lines_.reserve(lines);
    text_.reserve(bytes);
  }
  std::size_t count() const noexcept { return lines_.size(); }
  void add(std::int64_t offset, std::string_view line) {
    lines_.push_back({offset, line.size()});
    text_.append(line);
  }
  // The lines were read just now: one reading time serves them all.
  EventBatch newestFirst(const FileSource& source, const std::string& inode, DedupKeys keys) const {
    EventBatch batch(keys);
    batch.reserve(lines_.size(), encodedSizeHint(source));
    LineEncoder encoder(source, inode, Now());
    const std::string_view text(text_);
    std::size_t end = text.size();  // lines lie one after another in text_
    for (auto it = lines_.rbegin(); it != lines_.rend(); ++it) {
      end -= it->size;
      encoder.add(batch, text.substr(end, it->size), it->offset);
    }
    return batch;
  }

 private:
  // More than the JSON of lines without escapes takes: each line twice (message and raw), the
  // members' names and the source's own members. Pages of the reserve that are never written
  // cost no memory, and a batch that outgrows it would be copied whole.
  std::size_t encodedSizeHint(const FileSource& source) const noexcept {
    constexpr std::size_t kMembersPerLine = 320;
    const std::size_t perLine = kMembersPerLine + source.Category.size() + source.EventType.size() +
                                source.Name.size() + source.Path.size();
    return 3 * text_.size() + lines_.size() * perLine;
  }

  struct Span {
    std::int64_t offset;  // of the line in the file
    std::size_t size;
  };
  std::string text_;
  std::vector<Span> lines_;
};

}  // namespace

std::uint64_t fileInode(const struct stat& st) noexcept { return st.st_ino; }

StatusOr<std::string> openedPath(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string target(PATH_MAX, '\0');
  const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  if (n < 0) return Fail(Error::FromErrno(errno, "readlink", link));
  if (static_cast<std::size_t>(n) == target.size()) {
    return Fail(Error::FromErrno(ENAMETOOLONG, "readlink", link));
  }
  target.resize(static_cast<std::size_t>(n));
  return target;
}

namespace {

// A file as it was opened: its status and its first bytes.
struct OpenedFile {
  int fd = -1;
  struct stat st {};
  std::string head;
  std::string headSHA256;
};

StatusOr<OpenedFile> describeFile(int fd, const std::string& cited) {
  OpenedFile file{.fd = fd, .st = {}, .head = {}, .headSHA256 = {}};
  if (::fstat(fd, &file.st) != 0) return Fail(Error::FromErrno(errno, "stat", cited));
  // A device, FIFO or directory is no log file: /dev/zero alone would never end a pass.
  if (!S_ISREG(file.st.st_mode)) return Fail(Error("not a regular file"));
  StatusOr<std::string> head = readHead(fd, cited);
  if (!head) return Fail(head.error());
  file.head = std::move(*head);
  file.headSHA256 = file.head.empty() ? std::string() : sha256Hex(file.head);
  return file;
}

// The lines of `file` past `state`: the read of collectFileSource once the file is open.
SourceResult readFile(const Context& ctx, const FileSource& source, const OpenedFile& file,
                      const SourceState& state, std::int64_t limit, std::int64_t maxBytes,
                      DedupKeys keys, const std::string& cited) {
  SourceResult out{.events = EventBatch(keys), .state = state, .err = std::nullopt};
  const int fd = file.fd;
  const struct stat& st = file.st;
  const std::string& headSHA256 = file.headSHA256;
  const std::string* head = &file.head;
  const std::uint64_t inode = fileInode(st);
  // A file replaced in place is read like one never seen before.
  const SourceState neverSeen{};
  const SourceState& from = headReplaced(state, *head, headSHA256) ? neverSeen : state;
  const std::int64_t start = startPosition(from, st.st_size, inode);
  if (::lseek(fd, start, SEEK_SET) < 0) {
    out.err = Error::FromErrno(errno, "seek", cited);
    return out;
  }

  std::int64_t current = start;
  auto budgetLeft = [&] {
    return static_cast<std::size_t>(std::max<std::int64_t>(maxBytes - (current - start), 0));
  };
  files::LineReader reader(ctx, fd, cited);
  const std::string inodeText = std::to_string(inode);
  PendingLines pending;
  auto finish = [&](std::optional<Error> err) {
    out.events = pending.newestFirst(source, inodeText, keys);
    out.state.Offset = current;
    out.state.Inode = inode;
    out.state.HeadBytes = static_cast<std::int64_t>(head->size());
    out.state.HeadSHA256 = headSHA256;
    out.err = std::move(err);
    return std::move(out);
  };

  StatusOr<bool> inside = startsInsideLine(fd, cited, start);
  if (!inside) return finish(inside.error());
  if (*inside) {
    StatusOr<std::size_t> skipped = reader.skipLine(budgetLeft());
    if (!skipped) return finish(skipped.error());
    current += static_cast<std::int64_t>(*skipped);
  }

  const auto max = static_cast<std::size_t>(limit);
  // The file may have grown since its status was taken, so `current` may lie beyond that size.
  // What is there to read is reserved whole: grown step by step, the text and the list would
  // leave each of their earlier sizes in the heap while the batch is built beside them. Pages
  // of the reserve that no line reaches are never touched and cost no memory.
  const auto expectedBytes =
      static_cast<std::size_t>(std::clamp<std::int64_t>(st.st_size - current, 0, maxBytes));
  constexpr std::size_t kShortLineBytes = 64;  // most log lines are longer
  pending.reserve(std::min(max, kMaxEventReserve + expectedBytes / kShortLineBytes), expectedBytes);
  // Both bounds hold for each pass: the limit on events, and the budget on bytes for lines
  // that give no event (empty ones, the skipped rest of an overlong one). The next pass goes
  // on where this one stopped.
  while (pending.count() < max && budgetLeft() > 0) {
    StatusOr<files::LineReader::Line> line = reader.next(kMaxLineBytes);
    if (!line) return finish(line.error());
    if (line->consumed == 0) break;
    if (std::string_view text = trimLineEnd(line->text); !text.empty()) {
      pending.add(current, text);
    }
    current += static_cast<std::int64_t>(line->consumed);
    if (line->capped) {
      StatusOr<std::size_t> skipped = reader.skipLine(budgetLeft());
      if (!skipped) return finish(skipped.error());
      current += static_cast<std::int64_t>(*skipped);
    }
  }
  return finish(std::nullopt);
}

// Appends the events of `older` after those of `dst`: the previous file's lines are older than
// any of the file that followed it.
void appendOlder(EventBatch& dst, const EventBatch& older) {
  for (std::size_t i = 0; i < older.size(); ++i) {
    dst.beginEvent().append(older.eventJson(i));
    dst.endEvent(older.key(i));
  }
}

std::string directoryOf(int fd) {
  StatusOr<std::string> path = openedPath(fd);
  if (!path) return {};
  const std::size_t slash = path->rfind('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? std::string("/") : path->substr(0, slash);
}

void keepFile(KeptFiles* kept, const FileSource& source, const SourceResult& got, int fd) {
  if (kept != nullptr && !got.err) kept->keep(source.ID, fd, got.state.Inode);
}

void reportLostPrevious(const std::string& cited, const std::optional<Error>& why) {
  if (why) {
    log::Warnf(
        "log file {}: the file it named before cannot be looked for, and what that file "
        "held past the read position is not read: {}",
        cited, why->text());
    return;
  }
  log::Warnf(
      "log file {}: the file it named before was not found, and what that file held past "
      "the read position is not read",
      cited);
}

// The path names no file (renamed away and not created again yet): the kept file it named is
// read on, so the position is not given up. Without one the position starts afresh, for
// whatever file appears at the path.
SourceResult readWhileMissing(const Context& ctx, const FileSource& source,
                              const SourceState& state, std::int64_t limit, std::int64_t maxBytes,
                              DedupKeys keys, KeptFiles* kept, const std::string& cited) {
  StatusOr<files::UniqueFd> found =
      findPreviousFile(state, {.kept = kept, .id = source.ID, .dir = {}, .currentInode = 0});
  if (found && *found) {
    if (StatusOr<OpenedFile> previous = describeFile(found->get(), cited)) {
      SourceResult got = readFile(ctx, source, *previous, state, limit, maxBytes, keys, cited);
      keepFile(kept, source, got, found->get());
      return got;
    }
  }
  return SourceResult{.events = EventBatch(keys),
                      .state = SourceState{.Cursor = state.Cursor, .Offset = 0, .Inode = 0},
                      .err = std::nullopt};
}

// The path names another file than `state` was read from, or one cut below the position:
// first the rest of the previous file, found by what identifies it, then the current one
// under the usual rules. When the previous file cannot be found, that is said once (the
// position moves on to the current file) and the current one is read as always.
SourceResult readAfterRotation(const Context& ctx, const FileSource& source,
                               const OpenedFile& current, const SourceState& state,
                               std::int64_t limit, std::int64_t maxBytes, DedupKeys keys,
                               KeptFiles* kept, const std::string& cited) {
  auto readCurrent = [&](const SourceState& from, std::int64_t n, std::int64_t bytes) {
    SourceResult got = readFile(ctx, source, current, from, n, bytes, keys, cited);
    keepFile(kept, source, got, current.fd);
    return got;
  };
  const PreviousFileSearch where{.kept = kept,
                                 .id = source.ID,
                                 .dir = directoryOf(current.fd),
                                 .currentInode = fileInode(current.st)};
  StatusOr<files::UniqueFd> found = findPreviousFile(state, where);
  if (found && *found && !heldWithinRoots(found->get(), source)) *found = files::UniqueFd();
  if (!found || !*found) {
    reportLostPrevious(cited, found ? std::nullopt : std::optional<Error>(found.error()));
    return readCurrent(state, limit, maxBytes);
  }
  const files::UniqueFd previousFd = std::move(*found);
  StatusOr<OpenedFile> previous = describeFile(previousFd.get(), cited);
  if (!previous) {
    reportLostPrevious(cited, previous.error());
    return readCurrent(state, limit, maxBytes);
  }
  SourceState fromPrevious = state;
  fromPrevious.Inode = fileInode(previous->st);  // a copy has an inode of its own
  SourceResult older = readFile(ctx, source, *previous, fromPrevious, limit, maxBytes, keys, cited);
  keepFile(kept, source, older, previousFd.get());
  const std::int64_t consumed = older.state.Offset - state.Offset;
  const auto delivered = static_cast<std::int64_t>(older.events.size());
  if (older.err || delivered >= limit || consumed >= maxBytes || ctx.done()) return older;

  SourceResult got = readCurrent(older.state, limit - delivered, maxBytes - consumed);
  if (got.err) return older;  // the current file waits for the next pass
  appendOlder(got.events, older.events);
  return got;
}

}  // namespace

SourceResult collectFileSource(const Context& ctx, const FileSource& source,
                               const SourceState& state, std::int64_t limit, std::int64_t maxBytes,
                               DedupKeys keys, KeptFiles* kept) {
  SourceResult out{.events = EventBatch(keys), .state = state, .err = std::nullopt};
  if (limit < 1 || maxBytes < 1) return out;

  // The path may come from the server and be of any length: error texts cite it cut.
  const std::string cited = strings::Clip(source.Path);
  OpenResult opened = source.Roots ? openWithinRoots(source.Path, *source.Roots, cited)
                                   : openAnywhere(source.Path, cited);
  if (!opened) {
    out.err = opened.error();
    return out;
  }
  if (!*opened) return readWhileMissing(ctx, source, state, limit, maxBytes, keys, kept, cited);
  const files::UniqueFd fd = std::move(*opened);
  StatusOr<OpenedFile> file = describeFile(fd.get(), cited);
  if (!file) {
    out.err = file.error();
    return out;
  }
  if (movedOn(state, file->st, file->head, file->headSHA256)) {
    return readAfterRotation(ctx, source, *file, state, limit, maxBytes, keys, kept, cited);
  }
  SourceResult got = readFile(ctx, source, *file, state, limit, maxBytes, keys, cited);
  keepFile(kept, source, got, fd.get());
  return got;
}

}  // namespace quillmere::logs
