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

// The bytes of a line end: every carriage return and newline at its end.
std::size_t lineEndBytes(std::string_view text) noexcept {
  return text.size() - trimLineEnd(text).size();
}

// Reads the rest of a line whose first `kept` bytes were read, up to its newline or the end of
// the file but no more than `max` bytes, and returns how many it read; `lineBytes` is set to
// the bytes of the rest that belong to the line's text (its line end left out, even where the
// line end begins in the part already read).
StatusOr<std::size_t> countRestOfLine(files::LineReader& reader, std::string_view kept,
                                      std::size_t max, std::size_t& lineBytes) {
  constexpr std::size_t kChunkBytes = 65536;
  std::size_t read = 0;
  std::size_t trailing = lineEndBytes(kept);  // the line-end bytes the text so far ends with
  while (read < max) {
    StatusOr<files::LineReader::Line> chunk = reader.next(std::min(kChunkBytes, max - read));
    if (!chunk) return Fail(chunk.error());
    if (chunk->consumed == 0) break;
    read += chunk->consumed;
    const std::size_t end = lineEndBytes(chunk->text);
    trailing = end == chunk->text.size() ? trailing + end : end;
    if (!chunk->capped) break;
  }
  lineBytes = kept.size() + read - std::min(trailing, kept.size() + read);
  return read;
}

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
  file.headSHA256 = headDigest(file.head);
  return file;
}

// The lines of `file` past `state`: the read of collectFileSource once the file is open.
SourceResult readFile(const Context& ctx, const FileSource& source, const OpenedFile& file,
                      const SourceState& state, std::int64_t limit, std::int64_t maxBytes,
                      DedupKeys keys, const EventBounds& bounds, const std::string& cited) {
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
  // The lines are read now: one reading time serves them all. Each line's event goes before
  // the ones of the lines before it, so the batch lists the newest first, and a line whose
  // event the batch's budget refuses is left for the next pass with all after it.
  EventBatch events(keys, bounds);
  LineEncoder encoder(source, std::to_string(inode), Now(), bounds.eventBytes);
  auto finish = [&](std::optional<Error> err) {
    out.events = std::move(events);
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
  std::string overlong;
  // A line is read up to the bytes its event keeps and three more, which decide whether a
  // UTF-8 character runs across the cut; the rest of a longer line is only counted.
  const std::size_t lineCap = bounds.eventBytes + 3;
  // Both bounds hold for each pass: the limit on events, and the budget on bytes for lines
  // that give no event (empty ones, the counted rest of an overlong one). The next pass goes
  // on where this one stopped.
  while (events.size() < max && budgetLeft() > 0) {
    StatusOr<files::LineReader::Line> line = reader.next(lineCap);
    if (!line) return finish(line.error());
    if (line->consumed == 0) break;
    std::size_t consumed = line->consumed;
    std::string_view text = line->text;
    std::size_t lineBytes = 0;
    if (line->capped) {
      // The reader's view ends with the next read: the kept part is held while the rest is
      // counted. A line longer than the pass's budget is counted as far as that goes.
      overlong.assign(text);
      const std::size_t left = budgetLeft();
      StatusOr<std::size_t> rest =
          countRestOfLine(reader, overlong, left > consumed ? left - consumed : 0, lineBytes);
      if (!rest) return finish(rest.error());
      consumed += *rest;
      text = overlong;
    } else {
      text = trimLineEnd(text);
      lineBytes = text.size();
    }
    if (!text.empty() && !encoder.addFirst(events, text, current, lineBytes)) break;
    current += static_cast<std::int64_t>(consumed);
  }
  out.full = events.size() >= max || budgetLeft() == 0 || events.full();
  return finish(std::nullopt);
}

// The events of `newer`, then those of `older` (the previous file's lines are older than any
// of the file that followed it), in one batch of `bounds`; none when they do not fit, which
// they do when `newer` was read within the bounds that `older` left.
std::optional<EventBatch> joined(const EventBatch& newer, const EventBatch& older,
                                 const EventBounds& bounds) {
  EventBatch out(newer.keys(), bounds);
  out.reserve(newer.size() + older.size(), newer.bytes() + older.bytes());
  for (const EventBatch* batch : {&newer, &older}) {
    for (std::size_t i = 0; i < batch->size(); ++i) {
      if (!out.addEncoded(batch->eventJson(i), batch->key(i))) return std::nullopt;
    }
  }
  return out;
}

std::string directoryOf(int fd) {
  StatusOr<std::string> path = openedPath(fd);
  if (!path || !path->contains('/')) return {};
  return files::ParentDir(*path);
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
                              DedupKeys keys, const EventBounds& bounds, KeptFiles* kept,
                              const std::string& cited) {
  StatusOr<PreviousFile> found =
      findPreviousFile(state, {.kept = kept, .id = source.ID, .dir = {}, .admits = {}});
  if (found && found->fd) {
    if (StatusOr<OpenedFile> previous = describeFile(found->fd.get(), cited)) {
      SourceResult got =
          readFile(ctx, source, *previous, state, limit, maxBytes, keys, bounds, cited);
      keepFile(kept, source, got, found->fd.get());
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
                               const EventBounds& bounds, KeptFiles* kept,
                               const std::string& cited) {
  auto readCurrent = [&](const SourceState& from, std::int64_t n, std::int64_t bytes,
                         const EventBounds& within) {
    SourceResult got = readFile(ctx, source, current, from, n, bytes, keys, within, cited);
    keepFile(kept, source, got, current.fd);
    return got;
  };
  const PreviousFileSearch where{
      .kept = kept,
      .id = source.ID,
      .dir = directoryOf(current.fd),
      .currentInode = fileInode(current.st),
      .admits = [&source](int fd) { return heldWithinRoots(fd, source); },
      .ctx = &ctx,
      .maxBytes = maxBytes};
  StatusOr<PreviousFile> found = findPreviousFile(state, where);
  if (!found || !found->fd) {
    reportLostPrevious(cited, found ? std::nullopt : std::optional<Error>(found.error()));
    return readCurrent(state, limit, maxBytes, bounds);
  }
  const PreviousFile previousFile = std::move(*found);
  StatusOr<OpenedFile> previous = describeFile(previousFile.fd.get(), cited);
  if (!previous) {
    reportLostPrevious(cited, previous.error());
    return readCurrent(state, limit, maxBytes, bounds);
  }
  SourceState fromPrevious = state;
  fromPrevious.Inode = fileInode(previous->st);  // a copy has an inode of its own
  SourceResult older =
      readFile(ctx, source, *previous, fromPrevious, limit, maxBytes, keys, bounds, cited);
  // The image of a compressed copy holds only this pass's part: the next one is found again.
  if (!previousFile.inflated) keepFile(kept, source, older, previousFile.fd.get());
  std::int64_t consumed = older.state.Offset - state.Offset;
  auto delivered = [&] { return static_cast<std::int64_t>(older.events.size()); };
  auto passIsOver = [&] {
    return older.err || older.events.full() || delivered() >= limit || consumed >= maxBytes ||
           ctx.done();
  };
  if (passIsOver() || !previousFile.whole) return older;

  // Files that were at the path between the previous one and the current: each read whole.
  while (kept != nullptr) {
    const files::UniqueFd between = kept->after(source.ID, older.state.Inode);
    if (!between) break;
    StatusOr<OpenedFile> file = describeFile(between.get(), cited);
    if (!file || fileInode(file->st) == fileInode(current.st)) break;
    const SourceState fromStart{.Cursor = state.Cursor, .Offset = 0, .Inode = fileInode(file->st)};
    SourceResult got = readFile(ctx, source, *file, fromStart, limit - delivered(),
                                maxBytes - consumed, keys, bounds.after(older.events), cited);
    keepFile(kept, source, got, between.get());
    if (got.err) return older;
    std::optional<EventBatch> both = joined(got.events, older.events, bounds);
    if (!both) return older;
    consumed += got.state.Offset;
    got.events = std::move(*both);
    older = std::move(got);
    if (passIsOver()) return older;
  }

  SourceResult got = readCurrent(older.state, limit - delivered(), maxBytes - consumed,
                                 bounds.after(older.events));
  if (got.err) return older;  // the current file waits for the next pass
  std::optional<EventBatch> both = joined(got.events, older.events, bounds);
  if (!both) return older;
  got.events = std::move(*both);
  return got;
}

}  // namespace

SourceResult collectFileSource(const Context& ctx, const FileSource& source,
                               const SourceState& state, std::int64_t limit, std::int64_t maxBytes,
                               DedupKeys keys, const EventBounds& bounds, KeptFiles* kept) {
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
  if (!*opened) {
    return readWhileMissing(ctx, source, state, limit, maxBytes, keys, bounds, kept, cited);
  }
  const files::UniqueFd fd = std::move(*opened);
  if (kept != nullptr) {
    kept->follow(source.ID, source.Path, [source](int f) { return heldWithinRoots(f, source); });
  }
  StatusOr<OpenedFile> file = describeFile(fd.get(), cited);
  if (!file) {
    out.err = file.error();
    return out;
  }
  if (movedOn(state, file->st, file->head, file->headSHA256)) {
    return readAfterRotation(ctx, source, *file, state, limit, maxBytes, keys, bounds, kept, cited);
  }
  SourceResult got = readFile(ctx, source, *file, state, limit, maxBytes, keys, bounds, cited);
  keepFile(kept, source, got, fd.get());
  return got;
}

}  // namespace quillmere::logs
