/*
 * Tests the two shapes of a log line and the escaping they share. A plain line starts with the
 * local date and time; when JOURNAL_STREAM names the device and inode of standard error, a "<N>"
 * priority takes their place. Capture puts a pipe in place of standard error, so stderrStream()
 * must be called after a Capture exists to describe that pipe. hasPrefix and body then take a
 * plain line apart into its time stamp and its message.
 */
#include "common/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "scoped_env.h"

namespace quillmere::log {
namespace {

// Captures what the logger writes: standard error becomes the write end of a pipe until
// read() puts the old descriptor back and drains the pipe.
class Capture {
 public:
  // Keeps a second descriptor for the real standard error, because the dup2 below closes
  // descriptor 2 before reusing it.
  Capture() : saved_(::dup(STDERR_FILENO)) {
    EXPECT_GE(saved_, 0);
    EXPECT_EQ(::pipe(fds_), 0);
    EXPECT_GE(::dup2(fds_[1], STDERR_FILENO), 0);
    ::close(fds_[1]);  // standard error is now the only write end
  }
  // A test that ends early without calling read() still gets its standard error back; after read()
  // the restore does nothing.
  ~Capture() {
    restore();
    ::close(fds_[0]);
  }
  std::string read() {
    // Must come before the loop. Putting the old descriptor back closes the last write end, and
    // only then does ::read report the end with 0 instead of waiting for more. Until this point
    // nothing drains the pipe, so what a test logs has to fit into its buffer.
    restore();
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fds_[0], buffer, sizeof buffer)) > 0) out.append(buffer, n);
    return out;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    // -1 marks the descriptor as handed back, so that a second call can't close a number that may
    // be in use again.
    saved_ = -1;
  }

  int saved_;
  int fds_[2] = {-1, -1};
};

// "YYYY/MM/DD HH:MM:SS " at the start of `line`.
bool hasPrefix(std::string_view line) {
  // A "d" stands for a digit; any other character must match itself. The shape is 20 characters
  // long, the length that body() cuts off.
  constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < kShape.size()) return false;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (kShape[i] == 'd' ? !digit : line[i] != kShape[i]) return false;
  }
  return true;
}

// A line too short to hold the time stamp is returned whole, so a failed comparison shows what was
// really written.
std::string body(const std::string& line) { return line.size() >= 20 ? line.substr(20) : line; }

// In the Etc zones the sign is reversed: Etc/GMT-2 is two hours ahead of UTC, and it has no
// daylight saving time. tzset makes the C library take up the changed TZ.
TEST(Log, PrefixIsLocalDateAndTime) {
  ::setenv("TZ", "Etc/GMT-2", 1);
  ::tzset();
  const std::time_t before = std::time(nullptr);
  const std::string line = FormatLine("starting");
  const std::time_t after = std::time(nullptr);
  ::unsetenv("TZ");
  ::tzset();
  ASSERT_TRUE(hasPrefix(line)) << line;
  EXPECT_EQ(body(line), "starting\n");
  bool matched = false;
  // The clock may tick between the calls, so every second from `before` to `after` is accepted.
  for (std::time_t t = before; t <= after; ++t) {
    // TZ is already unset here, so the expected local time is worked out as UTC plus 7200 seconds
    // and doesn't rely on the zone setting under test.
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
  // One newline at the end counts as the end of the line and is added if absent; any other is
  // escaped, so "two\n\n" keeps just its last. Otherwise the text after "503 x" would pass for an
  // entry of its own. Some literals are split because a hex escape would swallow a following "e",
  // and the text with a NUL gives its length of 7 because a plain literal would end at the NUL.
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

TEST(Log, OutsideTextIsEscapedForWhereItIsShown) {
  struct Case {
    std::string_view text, inLog, onTerminal, asJSON;
  };
  const Case cases[] = {
      {"plain ünïcode", "plain ünïcode", "plain ünïcode", "plain ünïcode"},
      {"503 \x1b]0;t\x07\x1b[2J\x1b[32mok\rX", R"(503 \x1b]0;t\x07\x1b[2J\x1b[32mok\rX)",
       R"(503 \x1b]0;t\x07\x1b[2J\x1b[32mok\rX)",
       R"(503 \u001b]0;t\u0007\u001b[2J\u001b[32mok\u000dX)"},
      {"a\tb\nc", R"(a\tb\nc)", "a\tb\\nc", "a\tb\nc"},
      {"del\x7f", R"(del\x7f)", R"(del\x7f)", R"(del\u007f)"},
      // C1 controls as characters (U+009B is CSI) and as stray bytes of an 8-bit terminal.
      {"csi\u009b2J nel\u0085", R"(csi\xc2\x9b2J nel\xc2\x85)", R"(csi\xc2\x9b2J nel\xc2\x85)",
       R"(csi\u009b2J nel\u0085)"},
      {"stray\x9b"
       "2J",
       R"(stray\x9b2J)", R"(stray\x9b2J)", R"(stray\u009b2J)"},
      // What is no control stays, an invalid byte above the C1 range and U+00A0 included.
      {"nbsp\u00a0 \xff end", "nbsp\u00a0 \xff end", "nbsp\u00a0 \xff end", "nbsp\u00a0 \xff end"},
      {std::string_view("nul\0", 4), R"(nul\x00)", R"(nul\x00)", R"(nul\u0000)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Escaped(c.text, Shown::InLog), c.inLog);
    EXPECT_EQ(Escaped(c.text, Shown::OnTerminal), c.onTerminal);
    EXPECT_EQ(Escaped(c.text, Shown::AsJSON), c.asJSON);
  }
  // The log line escapes exactly as Escaped does.
  EXPECT_EQ(body(FormatLine("csi\u009b")), "csi\\xc2\\x9b\n");
}

TEST(Log, PrintWritesOneWholeLine) {
  Capture capture;
  Printf("error: {}: {}", "sync accounts", "line one\nline two");
  Print("next\n");
  const std::string out = capture.read();
  const std::size_t firstEnd = out.find('\n');
  ASSERT_NE(firstEnd, std::string::npos) << out;
  const std::string first = out.substr(0, firstEnd + 1);
  // Takes everything after the first newline, so an unexpected third line would make the
  // comparison of the second fail.
  const std::string second = out.substr(firstEnd + 1);
  EXPECT_TRUE(hasPrefix(first)) << out;
  EXPECT_TRUE(hasPrefix(second)) << out;
  EXPECT_EQ(body(first), "error: sync accounts: line one\\nline two\n");
  EXPECT_EQ(body(second), "next\n");
}

// "DEVICE:INODE" of what standard error is now, as systemd sets JOURNAL_STREAM.
std::string stderrStream() {
  struct stat st {};
  EXPECT_EQ(::fstat(STDERR_FILENO, &st), 0);
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

TEST(Log, TheJournalGetsThePriorityPrefixAndNoTimeStamp) {
  Capture capture;
  // The value is computed after Capture has replaced standard error, so it names the pipe.
  test::ScopedEnv stream("JOURNAL_STREAM", stderrStream());
  ASSERT_TRUE(StderrIsJournal());
  Print(Priority::Error, "config error: missing\n");
  Warnf("host update deferred; will retry: {}", "remote status 503\nforged");
  Printf("quillmere-agent started: server_id={}", 42);
  Errorf("sync accounts error: {}", "x");
  Print("plain");
  // Errors are 3, warnings 4 and info 6. Print and Printf without a priority count as info, and a
  // newline inside a message is escaped here too, so it can't begin a line with a priority of its
  // own.
  EXPECT_EQ(capture.read(),
            "<3>config error: missing\n"
            "<4>host update deferred; will retry: remote status 503\\nforged\n"
            "<6>quillmere-agent started: server_id=42\n"
            "<3>sync accounts error: x\n"
            "<6>plain\n");
}

// A JOURNAL_STREAM that does not name standard error (a tool started from a unit with its
// output redirected, a value that does not parse) leaves the plain form as it is.
TEST(Log, AnyOtherStandardErrorKeepsThePlainForm) {
  Capture capture;
  const std::string real = stderrStream();
  const std::string device = real.substr(0, real.find(':'));
  const std::string inode = real.substr(real.find(':') + 1);
  // Each value spoils the real one in one way: the next inode, the next device, trailing text, no
  // colon, no device number, nothing at all.
  const std::string others[] = {
      device + ":" + std::to_string(std::stoull(inode) + 1),
      std::to_string(std::stoull(device) + 1) + ":" + inode,
      real + "x",
      device + inode,
      ":" + inode,
      "",
  };
  for (const std::string& value : others) {
    test::ScopedEnv stream("JOURNAL_STREAM", value);
    EXPECT_FALSE(StderrIsJournal()) << value;
    Print(Priority::Error, "config error: x");
  }
  {
    test::ScopedEnv unset("JOURNAL_STREAM", nullptr);
    EXPECT_FALSE(StderrIsJournal());
    Warnf("deferred {}", 1);
  }
  const std::string out = capture.read();
  std::size_t lines = 0;
  // Walks the captured text line by line; `lines` doubles as the index of the current one. The six
  // values above come first, and the seventh line is the warning logged in the block with the null
  // value.
  for (std::size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos;
       start = end + 1, ++lines) {
    const std::string line = out.substr(start, end - start + 1);
    EXPECT_TRUE(hasPrefix(line)) << line;
    EXPECT_EQ(body(line), lines < std::size(others) ? "config error: x\n" : "deferred 1\n");
  }
  // Without this count, a logger that wrote nothing would pass, since the loop would have no line
  // to look at.
  EXPECT_EQ(lines, std::size(others) + 1) << out;
}

// A debug line differs from an info line on the journal only: "<7>" there, and the plain
// form everywhere else, word for word.
TEST(Log, DebugLinesAreSevenOnTheJournalAndPlainElsewhere) {
  // Both forms are written by one process into one capture, so the choice has to follow the
  // variable as it changes and can't be made once and kept.
  Capture capture;
  {
    test::ScopedEnv stream("JOURNAL_STREAM", stderrStream());
    Debugf("log shipping: no events collected ({})", "configured sources");
    Print(Priority::Debug, "default journald yielded no events; trying file monitors\n");
  }
  {
    test::ScopedEnv unset("JOURNAL_STREAM", nullptr);
    Debugf("log shipping: no events collected ({})", "configured sources");
  }
  const std::string out = capture.read();
  const std::string journal =
      "<7>log shipping: no events collected (configured sources)\n"
      "<7>default journald yielded no events; trying file monitors\n";
  // Must be an ASSERT: a shorter `out` would make the substr below throw.
  ASSERT_EQ(out.substr(0, journal.size()), journal) << out;
  const std::string plain = out.substr(journal.size());
  EXPECT_TRUE(hasPrefix(plain)) << plain;
  EXPECT_EQ(body(plain), "log shipping: no events collected (configured sources)\n");
}

TEST(Log, FormatJournalLineEscapesAsThePlainFormDoes) {
  EXPECT_EQ(FormatJournalLine(Priority::Warning, "a\tb\n"), "<4>a\\tb\n");
  EXPECT_EQ(FormatJournalLine(Priority::Info, "two\n\n"), "<6>two\\n\n");
  EXPECT_EQ(body(FormatLine("a\tb\n")), "a\\tb\n");
}

}  // namespace
}  // namespace quillmere::log
