// File tailing: the lines appended to a log file since the stored position, rotation by
// inode, truncation, and a first read that starts near the end of a large file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "common/files.h"
#include "logs/internal.h"

namespace quillmere::logs {
namespace {

constexpr std::size_t kReadBufferBytes = 4096;

// Reads a file forwards through a small buffer, one line at a time.
class lineReader {
 public:
  lineReader(int fd, const std::string& path) : fd_(fd), path_(path) {}

  struct line {
    std::string_view text;     // the line with its line end; valid until the next call
    std::size_t consumed = 0;  // 0 at the end of the file
    bool capped = false;       // cut at kMaxLineBytes before its newline
  };

  // The bytes up to and including the next newline, or up to the end of the file for a last
  // line without one, or the first kMaxLineBytes of a longer line.
  Result<line> next() {
    long_.clear();
    for (;;) {
      if (pos_ == end_) {
        Result<bool> more = fill();
        if (!more) return Fail(more.error());
        if (!*more) return line{long_, long_.size(), false};
      }
      const char* start = buf_ + pos_;
      std::size_t scan = std::min(end_ - pos_, kMaxLineBytes - long_.size());
      if (const void* nl = std::memchr(start, '\n', scan)) {
        std::size_t n = static_cast<const char*>(nl) - start + 1;
        pos_ += n;
        if (long_.empty()) return line{std::string_view(start, n), n, false};
        long_.append(start, n);
        return line{long_, long_.size(), false};
      }
      long_.append(start, scan);
      pos_ += scan;
      if (long_.size() == kMaxLineBytes) return line{long_, long_.size(), true};
    }
  }

  // Consumes the bytes up to and including the next newline (or to the end of the file) and
  // returns how many they were.
  Result<std::size_t> skipLine() {
    std::size_t skipped = 0;
    for (;;) {
      if (pos_ == end_) {
        Result<bool> more = fill();
        if (!more) return Fail(more.error());
        if (!*more) return skipped;
      }
      const char* start = buf_ + pos_;
      if (const void* nl = std::memchr(start, '\n', end_ - pos_)) {
        std::size_t n = static_cast<const char*>(nl) - start + 1;
        pos_ += n;
        return skipped + n;
      }
      skipped += end_ - pos_;
      pos_ = end_;
    }
  }

 private:
  // False at the end of the file.
  Result<bool> fill() {
    for (;;) {
      ssize_t n = ::read(fd_, buf_, sizeof buf_);
      if (n >= 0) {
        pos_ = 0;
        end_ = static_cast<std::size_t>(n);
        return n > 0;
      }
      if (errno != EINTR) return Fail(Error::FromErrno(errno, "read", path_));
    }
  }

  int fd_;
  const std::string& path_;
  char buf_[kReadBufferBytes];
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  std::string long_;  // a line that spans more than one buffer fill
};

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
Result<bool> startsInsideLine(int fd, const std::string& path, std::int64_t start) {
  if (start == 0) return false;
  for (;;) {
    char before = 0;
    ssize_t n = ::pread(fd, &before, 1, start - 1);
    if (n >= 0) return n == 1 && before != '\n';
    if (errno != EINTR) return Fail(Error::FromErrno(errno, "read", path));
  }
}

Event lineEvent(const Event& readAt, const fileSource& source, std::string_view text,
                const std::string& inode, std::int64_t offset) {
  Event event = readAt;
  event.Category = source.Category;
  event.EventType = source.EventType;
  event.SourceKind = "file";
  event.SourceName = source.Name;
  event.Message = compactWhitespace(text);
  event.Raw = text;
  event.Fields.reserve(5);  // these three and the two a syslog line adds
  event.Fields.emplace("file_inode", inode);
  event.Fields.emplace("file_offset", std::to_string(offset));
  event.Fields.emplace("file_path", source.Path);
  applyNormalizedParser(event, source.Parser);
  return event;
}

// The non-empty lines of one read, kept in one text until the read ends, so that their events
// are built newest first straight into a list of the right size.
class pendingLines {
 public:
  void reserve(std::size_t lines, std::size_t bytes) {
    lines_.reserve(lines);
    text_.reserve(bytes);
  }
  std::size_t count() const noexcept { return lines_.size(); }
  void add(std::int64_t offset, std::string_view line) {
    lines_.push_back({offset, text_.size(), line.size()});
    text_.append(line);
  }
  // The lines were read just now: one reading time serves them all.
  std::vector<Event> newestFirst(const fileSource& source, const std::string& inode) const {
    std::vector<Event> events;
    events.reserve(lines_.size());
    const Event readAt = NewEvent(Now());
    const std::string_view text(text_);
    for (auto it = lines_.rbegin(); it != lines_.rend(); ++it) {
      events.push_back(
          lineEvent(readAt, source, text.substr(it->begin, it->size), inode, it->offset));
    }
    return events;
  }

 private:
  struct span {
    std::int64_t offset;  // of the line in the file
    std::size_t begin;    // of its text in text_
    std::size_t size;
  };
  std::string text_;
  std::vector<span> lines_;
};

}  // namespace

std::uint64_t fileInode(const struct stat& st) noexcept { return st.st_ino; }

sourceResult collectFileSource(const fileSource& source, const SourceState& state,
                               std::int64_t limit) {
  sourceResult out{.events = {}, .state = state, .err = std::nullopt};
  if (limit < 1) return out;

  // O_NONBLOCK: a FIFO at the path must not stall the cycle in open or read.
  files::UniqueFd fd(::open(source.Path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    if (errno == ENOENT) {
      out.state.Offset = 0;
      out.state.Inode = 0;
    } else {
      out.err = Error::FromErrno(errno, "open", source.Path);
    }
    return out;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    out.err = Error::FromErrno(errno, "stat", source.Path);
    return out;
  }
  const std::uint64_t inode = fileInode(st);
  const std::int64_t start = startPosition(state, st.st_size, inode);
  if (::lseek(fd.get(), start, SEEK_SET) < 0) {
    out.err = Error::FromErrno(errno, "seek", source.Path);
    return out;
  }

  std::int64_t current = start;
  lineReader reader(fd.get(), source.Path);
  const std::string inodeText = std::to_string(inode);
  pendingLines pending;
  auto finish = [&](std::optional<Error> err) {
    out.events = pending.newestFirst(source, inodeText);
    out.state.Offset = current;
    out.state.Inode = inode;
    out.err = std::move(err);
    return std::move(out);
  };

  Result<bool> inside = startsInsideLine(fd.get(), source.Path, start);
  if (!inside) return finish(inside.error());
  if (*inside) {
    Result<std::size_t> skipped = reader.skipLine();
    if (!skipped) return finish(skipped.error());
    current += static_cast<std::int64_t>(*skipped);
  }

  const auto max = static_cast<std::size_t>(limit);
  // The file may have grown since its status was taken, so `current` may lie beyond that size.
  const std::int64_t expectedBytes =
      std::clamp<std::int64_t>(st.st_size - current, 0, kFirstReadWindow);
  pending.reserve(std::min(max, kMaxEventReserve), static_cast<std::size_t>(expectedBytes));
  while (pending.count() < max) {
    Result<lineReader::line> line = reader.next();
    if (!line) return finish(line.error());
    if (line->consumed == 0) break;
    if (std::string_view text = trimLineEnd(line->text); !text.empty()) {
      pending.add(current, text);
    }
    current += static_cast<std::int64_t>(line->consumed);
    if (line->capped) {
      Result<std::size_t> skipped = reader.skipLine();
      if (!skipped) return finish(skipped.error());
      current += static_cast<std::int64_t>(*skipped);
    }
  }
  return finish(std::nullopt);
}

}  // namespace quillmere::logs
