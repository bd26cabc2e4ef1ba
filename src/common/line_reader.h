// Reading a file forwards one line at a time through a small buffer. The log file tailer reads
// lines with their line end and counts the bytes each one consumed (its read position), with a
// cap on a line's length; the account files are read whole line by line, where an over-long
// line is an error rather than a silent split.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "common/files.h"

namespace quillmere::files {

class LineReader {
 public:
  // Reads `fd`, which stays the caller's, from its current offset. `citedPath` names the file
  // in errors. A stop of `ctx` ends the reading before the next read call, with ctx's error.
  LineReader(const Context& ctx, int fd, std::string citedPath);

  // Opens `path`, a regular file of at most `maxBytes` bytes (OpenRegular), for reading and
  // owns the descriptor; never stopped. Errors read like "open PATH: No such file or
  // directory"; a file that grows past `maxBytes` fails the read that passes them ("read
  // PATH: larger than N bytes").
  static StatusOr<LineReader> Open(const std::string& path, std::size_t maxBytes);

  struct Line {
    std::string_view text;     // the line with its line end; valid until the next call
    std::size_t consumed = 0;  // 0 at the end of the file
    bool capped = false;       // cut at `max` bytes before its newline
  };

  // The bytes up to and including the next newline, or up to the end of the file for a last
  // line without one, or the first `max` bytes of a longer line (the rest follows next).
  StatusOr<Line> next(std::size_t max);

  // Consumes the bytes up to and including the next newline (or to the end of the file), but
  // no more than `max` of them, and returns how many they were.
  StatusOr<std::size_t> skipLine(std::size_t max);

  // The next line without its line end (the "\n" and one "\r" before it), or nothing at the
  // end of the file; the view lives until the next call. A line of more than `max` bytes before
  // its newline fails with "line longer than MAX bytes in PATH": split, a later part of a
  // crafted long line could pass for an entry of its own.
  StatusOr<std::optional<std::string_view>> nextWholeLine(std::size_t max);

 private:
  LineReader(UniqueFd owned, std::string path, std::size_t maxBytes);

  // False at the end of the file.
  StatusOr<bool> fill();

  static constexpr std::size_t kBufferBytes = 4096;

  const Context* ctx_;
  UniqueFd owned_;
  int fd_;
  std::string path_;
  std::array<char, kBufferBytes> buf_{};
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  std::size_t limit_;  // the most bytes the file may hold
  std::size_t read_ = 0;
  std::string long_;  // a line that spans more than one buffer fill
};

}  // namespace quillmere::files
