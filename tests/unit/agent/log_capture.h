// Sends the process log to a private temporary file for one scope and hands back its lines,
// each without its time prefix (whose form is checked). The logger writes to standard error,
// so that descriptor is what is redirected; the old one comes back at the end of the scope.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::test {

// "2006/01/02 15:04:05 ": '9' stands for any digit.
inline constexpr std::string_view kLogTimePrefixShape = "9999/99/99 99:99:99 ";

inline bool hasLogTimePrefix(std::string_view line) {
  if (line.size() < kLogTimePrefixShape.size()) return false;
  for (std::size_t i = 0; i < kLogTimePrefixShape.size(); ++i) {
    const char want = kLogTimePrefixShape[i];
    const char got = line[i];
    if (want == '9' ? (got < '0' || got > '9') : got != want) return false;
  }
  return true;
}

class LogCapture {
 public:
  LogCapture() : file_(std::tmpfile()), savedStderr_(::dup(STDERR_FILENO)) {
    if (!file_ || savedStderr_ < 0) {
      ADD_FAILURE() << "no capture file or no copy of standard error";
      return;
    }
    if (::dup2(::fileno(file_.get()), STDERR_FILENO) < 0) ADD_FAILURE() << "dup2 failed";
  }
  ~LogCapture() {
    if (savedStderr_ < 0) return;
    ::dup2(savedStderr_, STDERR_FILENO);
    ::close(savedStderr_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    const std::string text = contents();
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      const std::string_view line = std::string_view(text).substr(start, nl - start);
      if (!hasLogTimePrefix(line)) {
        ADD_FAILURE() << "no time prefix: " << line;
        out.emplace_back(line);
        continue;
      }
      out.emplace_back(line.substr(kLogTimePrefixShape.size()));
    }
    EXPECT_EQ(start, text.size()) << "the last line has no line end";
    return out;
  }

  // The lines as lines() gives them, each ending in a line end: for checks of order and
  // of text that may sit anywhere in a line.
  std::string text() const {
    std::string out;
    for (const std::string& line : lines()) out.append(line).push_back('\n');
    return out;
  }
  bool has(std::string_view part) const { return text().find(part) != std::string::npos; }

 private:
  struct FileCloser {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
  };

  std::string contents() const {
    std::string text;
    if (!file_) return text;
    const int fd = ::fileno(file_.get());
    char buf[4096];
    for (ssize_t n = ::pread(fd, buf, sizeof buf, 0); n > 0;
         n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(text.size()))) {
      text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
  }

  std::unique_ptr<std::FILE, FileCloser> file_;
  int savedStderr_;
};

}  // namespace quillmere::test
