#include "common/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>

namespace quillmere::log {
namespace {

// Captures what the logger writes through a pipe.
class Capture {
 public:
  Capture() {
    EXPECT_EQ(::pipe(fds_), 0);
    SetOutputFdForTesting(fds_[1]);
  }
  ~Capture() {
    SetOutputFdForTesting(-1);
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  std::string read() {
    ::close(fds_[1]);
    fds_[1] = -1;
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fds_[0], buffer, sizeof buffer)) > 0) out.append(buffer, n);
    return out;
  }

 private:
  int fds_[2] = {-1, -1};
};

constexpr const char* kPrefix = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";

std::string body(const std::string& line) { return line.size() >= 20 ? line.substr(20) : line; }

TEST(Log, PrefixIsLocalDateAndTime) {
  ::setenv("TZ", "Etc/GMT-2", 1);
  ::tzset();
  const std::time_t before = std::time(nullptr);
  const std::string line = FormatLine("starting");
  const std::time_t after = std::time(nullptr);
  ::unsetenv("TZ");
  ::tzset();
  ASSERT_TRUE(std::regex_match(line, std::regex(std::string(kPrefix) + "starting\n"))) << line;
  bool matched = false;
  for (std::time_t t = before; t <= after; ++t) {
    const std::time_t shifted = t + 2 * 3600;
    std::tm utc{};
    ::gmtime_r(&shifted, &utc);
    char want[32];
    std::strftime(want, sizeof want, "%Y/%m/%d %H:%M:%S ", &utc);
    matched = matched || line.starts_with(want);
  }
  EXPECT_TRUE(matched) << line;
}

TEST(Log, ControlCharactersAreEscaped) {
  struct Case {
    std::string_view message, want;
  };
  const Case cases[] = {
      {"done\n", "done\n"},
      {"done", "done\n"},
      {"bad reason: 503 x\n2024/01/01 00:00:00 forged",
       "bad reason: 503 x\\n2024/01/01 00:00:00 forged\n"},
      {"two\n\n", "two\\n\n"},
      {"cr\rtab\tdel\x7f"
       "esc\x1b",
       "cr\\rtab\\tdel\\x7fesc\\x1b\n"},
      {std::string_view("nul\0end", 7), "nul\\x00end\n"},
      {"ünïcode \\n stays", "ünïcode \\n stays\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(body(FormatLine(c.message)), c.want);
}

TEST(Log, PrintWritesOneWholeLine) {
  Capture capture;
  Printf("error: {}: {}", "sync accounts", "line one\nline two");
  Print("next\n");
  const std::string out = capture.read();
  const std::regex lines(std::string("(") + kPrefix +
                         "error: sync accounts: line one\\\\nline two\n)(" + kPrefix + "next\n)");
  EXPECT_TRUE(std::regex_match(out, lines)) << out;
}

}  // namespace
}  // namespace quillmere::log
