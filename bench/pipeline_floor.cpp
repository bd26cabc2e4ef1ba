// The floors of the whole-agent file pipeline benchmark (bench/pipeline.py): what reading the
// same lines costs when nothing but the least is done with them, measured on the same bytes of
// the same file in the same run, so the agent's figure holds as a ratio on a loaded machine.
//
//   pipeline_floor FILE OFFSET LENGTH
//
// reads LENGTH bytes of FILE from OFFSET three times, each pass through a 64 KiB buffer split
// into lines with memchr, and prints one JSON line per pass with its own CPU time:
//   split   read + memchr split, nothing else
//   dfa     the same, plus RE2's match of the agent's syslog pattern without groups
//   groups  the same, plus RE2's match with all five groups of the pattern
// The pattern and its compile options are the agent's own (logs::compilePattern).
#include <fcntl.h>
#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "logs/parse/parsers.h"

namespace {

using quillmere::logs::compilePattern;
using quillmere::logs::kSyslogLinePattern;

constexpr std::size_t kBufferBytes = 64 * 1024;
constexpr int kGroups = 5;

double cpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "pipeline_floor: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

// Calls `onLine` with every line (without its newline) of the byte range, as a tail reader
// meets them: buffer by buffer, a line cut by a buffer's end carried over into the next.
// A template, not a std::function: an indirect call per line would be a fifth of the split.
template <class OnLine>
void forEachLine(int fd, off_t offset, std::size_t length, OnLine&& onLine) {
  static char buf[kBufferBytes];
  std::string carry;
  while (length > 0) {
    const ssize_t n = ::pread(fd, buf, std::min(length, kBufferBytes), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) die("read");
    if (n == 0) break;
    offset += n;
    length -= static_cast<std::size_t>(n);
    const char* p = buf;
    const char* end = buf + n;
    while (const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p))) {
      const char* stop = static_cast<const char*>(nl);
      if (carry.empty()) {
        onLine(std::string_view(p, static_cast<std::size_t>(stop - p)));
      } else {
        carry.append(p, stop);
        onLine(carry);
        carry.clear();
      }
      p = stop + 1;
    }
    carry.append(p, end);
  }
  if (!carry.empty()) onLine(carry);
}

template <class Work>
void runPass(const char* name, int fd, off_t offset, std::size_t length, Work&& work) {
  std::size_t lines = 0;
  std::size_t matched = 0;
  const double start = cpuSeconds();
  forEachLine(fd, offset, length, [&](std::string_view line) {
    ++lines;
    if (work(line)) ++matched;
  });
  const double cpu = cpuSeconds() - start;
  std::printf("{\"floor\": \"%s\", \"lines\": %zu, \"matched\": %zu, \"cpu_seconds\": %.6f}\n",
              name, lines, matched, cpu);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: pipeline_floor FILE OFFSET LENGTH\n");
    return 2;
  }
  const int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
  if (fd < 0) die(argv[1]);
  const auto offset = static_cast<off_t>(std::strtoll(argv[2], nullptr, 10));
  const auto length = static_cast<std::size_t>(std::strtoull(argv[3], nullptr, 10));

  const re2::RE2& pattern = compilePattern("syslog", kSyslogLinePattern);
  if (pattern.NumberOfCapturingGroups() != kGroups) {
    std::fprintf(stderr, "pipeline_floor: the syslog pattern no longer has %d groups\n", kGroups);
    return 1;
  }
  re2::StringPiece groups[kGroups + 1];

  runPass("split", fd, offset, length, [](std::string_view line) { return !line.empty(); });
  runPass("dfa", fd, offset, length, [&](std::string_view line) {
    return pattern.Match(re2::StringPiece(line.data(), line.size()), 0, line.size(),
                         re2::RE2::UNANCHORED, nullptr, 0);
  });
  runPass("groups", fd, offset, length, [&](std::string_view line) {
    return pattern.Match(re2::StringPiece(line.data(), line.size()), 0, line.size(),
                         re2::RE2::UNANCHORED, groups, kGroups + 1);
  });
  ::close(fd);
  return 0;
}
