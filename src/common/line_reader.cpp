#include "common/line_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

namespace quillmere::files {

LineReader::LineReader(const Context& ctx, int fd, std::string citedPath)
    : ctx_(&ctx),
      fd_(fd),
      path_(std::move(citedPath)),
      limit_(std::numeric_limits<std::size_t>::max()) {}

LineReader::LineReader(UniqueFd owned, std::string path, std::size_t maxBytes)
    : ctx_(&Context::Background()),
      owned_(std::move(owned)),
      fd_(owned_.get()),
      path_(std::move(path)),
      limit_(maxBytes) {}

StatusOr<LineReader> LineReader::Open(const std::string& path, std::size_t maxBytes) {
  StatusOr<UniqueFd> fd = OpenRegular(path, maxBytes, Links::Follow);
  if (!fd) return Fail(fd.error());
  return LineReader(std::move(*fd), path, maxBytes);
}

StatusOr<LineReader::Line> LineReader::next(std::size_t max) {
  long_.clear();
  for (;;) {
    if (pos_ == end_) {
      StatusOr<bool> more = fill();
      if (!more) return Fail(more.error());
      // A last line without a newline is returned here; with nothing gathered, consumed is 0,
      // which marks the end.
      if (!*more) return Line{long_, long_.size(), false};
    }
    const char* start = buf_.data() + pos_;
    // Bytes already in long_ count against the cap: with max 10 and 7 gathered, at most 3 more are
    // searched.
    const std::size_t scan = std::min(end_ - pos_, max - long_.size());
    if (const void* nl = std::memchr(start, '\n', scan)) {
      const auto n = static_cast<std::size_t>(static_cast<const char*>(nl) - start + 1);
      pos_ += n;
      // A line that lies within one fill is returned as a view into buf_, without a copy.
      if (long_.empty()) return Line{std::string_view(start, n), n, false};
      long_.append(start, n);
      return Line{long_, long_.size(), false};
    }
    // Saved before the next fill() overwrites buf_.
    long_.append(start, scan);
    pos_ += scan;
    if (long_.size() == max) return Line{long_, long_.size(), true};
  }
}

StatusOr<std::size_t> LineReader::skipLine(std::size_t max) {
  std::size_t skipped = 0;
  while (skipped < max) {
    if (pos_ == end_) {
      StatusOr<bool> more = fill();
      if (!more) return Fail(more.error());
      if (!*more) return skipped;
    }
    const char* start = buf_.data() + pos_;
    const std::size_t scan = std::min(end_ - pos_, max - skipped);
    if (const void* nl = std::memchr(start, '\n', scan)) {
      const auto n = static_cast<std::size_t>(static_cast<const char*>(nl) - start + 1);
      pos_ += n;
      return skipped + n;
    }
    skipped += scan;
    pos_ += scan;
  }
  return skipped;
}

// With max 4, "abcd\n" passes and "abcde" fails; a "\r" before the newline counts towards max.
StatusOr<std::optional<std::string_view>> LineReader::nextWholeLine(std::size_t max) {
  // One byte more than a line may hold: a line cut there is too long, whether a newline or
  // the end of the file comes after it.
  StatusOr<Line> line = next(max + 1);
  if (!line) return Fail(line.error());
  if (line->capped) {
    return Fail(Error("line longer than " + std::to_string(max) + " bytes in " + path_));
  }
  if (line->consumed == 0) return std::optional<std::string_view>();
  std::string_view text = line->text;
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (text.ends_with('\r')) text.remove_suffix(1);
  return std::optional<std::string_view>(text);
}

StatusOr<bool> LineReader::fill() {
  if (ctx_->done()) return Fail(ctx_->err().value_or(CanceledError()));
  for (;;) {
    // One byte past the ceiling is enough to tell a file that is too large.
    const std::size_t left = limit_ - read_;
    const ssize_t n = ::read(fd_, buf_.data(), left < buf_.size() ? left + 1 : buf_.size());
    if (n >= 0) {
      if (static_cast<std::size_t>(n) > left) return Fail(TooLarge(path_, limit_));
      read_ += static_cast<std::size_t>(n);
      pos_ = 0;
      end_ = static_cast<std::size_t>(n);
      return n > 0;
    }
    if (errno != EINTR) return Fail(Error::FromErrno(errno, "read", path_));
  }
}

}  // namespace quillmere::files
