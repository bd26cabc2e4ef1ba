/*
 * Tests how a syslog line is split and how the parts fill an event. matchSyslogLine is held
 * against the whole pattern run by RE2, first on picked lines and then on random ones, so no
 * expected split is spelled out there. The remaining tests run applySyslogParser on single events:
 * it derives the priority, splits the line, fills members that are still empty and reports whether
 * the line was recognised. A refused line stays whole as the message and adds no fields.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "local_zone.h"
#include "logs/event.h"
#include "logs/parse/parsers.h"
#include "parser_support.h"

namespace quillmere::logs {
namespace {

using testing::fileEvent;
using testing::LocalZone;
using ::testing::Pair;
using testing::randomLines;
using testing::referenceGroups;
using ::testing::UnorderedElementsAre;

// Latin1 makes RE2 treat each byte as one character, so lines with bytes such as \xff, which are
// not valid UTF-8, can still match. The object is static so that the pattern is compiled once, not
// for every random line.
std::optional<std::array<std::string, 5>> referenceGroups(std::string_view line) {
  static const RE2 re(kSyslogLinePattern, RE2::Latin1);
  return referenceGroups<5>(re, line);
}

std::optional<std::array<std::string, 5>> splitGroups(std::string_view line) {
  const std::optional<SyslogLine> m = matchSyslogLine(line);
  if (!m) return std::nullopt;
  return std::array<std::string, 5>{std::string(m->timestamp), std::string(m->host),
                                    std::string(m->identifier), std::string(m->pid),
                                    std::string(m->message)};
}

TEST(SyslogMatchTest, AgreesWithTheWholePatternOnTrickyLines) {
  // The pattern decides what is right here, and agreeing to refuse a line also passes. The lines
  // probe the borders: blanks inside an identifier, colons in the host, brackets that hold no
  // number, and line breaks before or within the message.
  const std::string lines[] = {
      "Oct 11 22:14:15 web1 sshd[4242]: Accepted publickey for alice",
      "Oct  1 22:14:15   web1   my app  : spaced",
      "Oct 11 22:14:15 web1  : identifier is one blank",
      "Oct 11 22:14:15 web1 \t: tab",
      "Oct 11 22:14:15 host:with:colons app: m",
      "Oct 11 22:14:15 web1 app[x]: not a pid",
      "Oct 11 22:14:15 web1 app[12]x: junk after pid",
      "Oct 11 22:14:15 web1 app[12]:",
      "Oct 11 22:14:15 web1 app[12]:   ",
      "Oct 11 22:14:15 web1 app:\n  after newline",
      "Oct 11 22:14:15 web1 app: a\nb",
      "Oct 11 22:14:15 web1 app: trailing\n",
      "Oct 11 22:14:15 web1 app: x: y [1]: z",
      "Oct 11 22:14:15 web1 a[1][2]: m",
      "Oct 11 22:14:15 web1 [1]: m",
      "Oct 11 22:14:15 web1 app",
      "Oct 11 22:14:15 web1",
      "Oct 11 2:14:15 web1 app: m",
      "oct 11 22:14:15 web1 app: m",
      "Oct 11 22:14:15 h\xff app\xfe[7]: caf\xe9 \x80",
      "Oct 11 22:14:15 web1 app\r: cr",
      "Oct 11 22:14:15 web1 app[123456789012345678901234567890]: long pid",
      "Oct 999 22:14:15 web1 app: day",
  };
  for (const std::string& line : lines) {
    EXPECT_EQ(splitGroups(line), referenceGroups(line)) << line;
  }
}

TEST(SyslogMatchTest, AgreesWithTheWholePatternOnRandomLines) {
  // Many pieces are characters that steer the split, such as blanks, colons and brackets, so that
  // random joins land close to a match.
  const std::string pieces[] = {"Oct 11 22:14:15",
                                " ",
                                "  ",
                                "\t",
                                "\n",
                                "\r",
                                "web1",
                                "a",
                                ":",
                                "[",
                                "]",
                                "[12]",
                                "12",
                                "\xff",
                                "x y",
                                "\f"};
  // From a start that often matches, and from nothing at all.
  for (const std::string start : {"Oct 11 22:14:15 ", ""}) {
    const int matched = randomLines(start, pieces, [](const std::string& line) {
      const auto want = referenceGroups(line);
      EXPECT_EQ(splitGroups(line), want) << line;
      return want.has_value();
    });
    if (!start.empty()) {
      EXPECT_GT(matched, 1000);  // the corpus exercises matches, not only refusals
    }
  }
}

TEST(SyslogParserTest, PriorityHostIdentifierAndSSHDetails) {
  // The line's time names no zone and is read as local time, so the zone is pinned to make the
  // trailing Z of the expected timestamp hold wherever the test runs.
  LocalZone zone("UTC");
  Event e = fileEvent(
      "<38>Oct 11 22:14:15 web1 sshd[4242]: Accepted publickey for alice from 198.51.100.7 port "
      "50000 ssh2");
  e.Category = "access";
  ASSERT_TRUE(applySyslogParser(e));
  // The priority is the remainder after division by 8: 38 = 4 * 8 + 6.
  EXPECT_EQ(e.Priority, "6");
  EXPECT_EQ(e.Hostname, "web1");
  EXPECT_EQ(e.SourceName, "sshd");
  EXPECT_EQ(e.Message, "Accepted publickey for alice from 198.51.100.7 port 50000 ssh2");
  EXPECT_EQ(e.Username, "alice");
  EXPECT_EQ(e.SourceIP, "198.51.100.7");
  EXPECT_THAT(e.Fields,
              UnorderedElementsAre(Pair("syslog_identifier", "sshd"), Pair("syslog_pid", "4242")));
  EXPECT_EQ(e.Category, "access");
  EXPECT_EQ(e.EventType, "file.line");
  EXPECT_THAT(e.Timestamp, ::testing::MatchesRegex("[0-9]{4}-10-11T22:14:15Z"));
}

TEST(SyslogParserTest, ExistingValuesAreKept) {
  Event e = fileEvent(
      "<38>Oct 11 22:14:15 web1 sshd[4242]: Accepted publickey for alice from "
      "198.51.100.7 port 50000 ssh2");
  e.Category = "access";
  e.Priority = "3";
  e.Hostname = "other";
  e.SourceName = "auth";
  e.Username = "bob";
  e.SourceKind = "journal";
  ASSERT_TRUE(applySyslogParser(e));
  EXPECT_EQ(e.Priority, "3");
  EXPECT_EQ(e.Hostname, "other");
  EXPECT_EQ(e.SourceName, "auth");
  EXPECT_EQ(e.Username, "bob");
  // The values set above win over the line, while SourceIP was still empty and is filled. For this
  // journal event the line's time is not taken over either.
  EXPECT_EQ(e.SourceIP, "198.51.100.7");
  EXPECT_EQ(e.Timestamp, "kept");
}

TEST(SyslogParserTest, Lines) {
  // The prefix tolerates blanks and a plus sign, and the remainder keeps its sign, so <-3> gives
  // -3. A number too large for 64 bits, or none at all, leaves the priority empty and the line
  // refused. In "<13>not syslog at all" the priority 13 - 8 = 5 is set although the rest is
  // refused. Runs of blanks in a message shrink to one.
  const struct {
    std::string line;
    bool recognised;
    std::string priority, message, identifier, pid;
  } cases[] = {
      {"Oct 11 22:14:15 web1 cron: job  ran", true, "", "job ran", "cron", ""},
      {"Oct 11 22:14:15 web1 my app: started", true, "", "started", "my app", ""},
      {"  <13>  Oct 11 22:14:15 web1 app[9]: x  ", true, "5", "x", "app", "9"},
      {"< 38 >Oct 11 22:14:15 web1 app: x", true, "6", "x", "app", ""},
      {"<+38>Oct 11 22:14:15 web1 app: x", true, "6", "x", "app", ""},
      {"<-3>Oct 11 22:14:15 web1 app: x", true, "-3", "x", "app", ""},
      {"Oct 11 22:14:15 web1 app[12]:", true, "", "", "app", "12"},
      {"Oct 11 22:14:15 web1 app:\n  next", true, "", "next", "app", ""},
      {"Feb 30 22:14:15 web1 app: no such day", true, "", "no such day", "app", ""},
      {"Oct 11 22:14:15 h\xff app\xfe[7]: caf\xe9", true, "", "caf\xe9", "app\xfe", "7"},
      {"<a>Oct 11 22:14:15 web1 app: x", false, "", "", "", ""},
      {"<>Oct 11 22:14:15 web1 app: x", false, "", "", "", ""},
      {"<13>not syslog at all", false, "5", "", "", ""},
      {"<99999999999999999999>Oct 11 22:14:15 web1 app: x", false, "", "", "", ""},
      {"Oct 11 22:14:15 web1 app: a\nb", false, "", "", "", ""},
      {"Oct 11 22:14:15 web1 app[x]: m", false, "", "", "", ""},
      {"2023-10-11T22:14:15Z web1 app: m", false, "", "", "", ""},
      {"   ", false, "", "", "", ""},
  };
  for (const auto& c : cases) {
    Event e = fileEvent(c.line);
    ASSERT_EQ(applySyslogParser(e), c.recognised) << c.line;
    EXPECT_EQ(e.Priority, c.priority) << c.line;
    if (!c.recognised) {
      EXPECT_EQ(e.Message, c.line);
      EXPECT_TRUE(e.Fields.empty()) << c.line;
      continue;
    }
    // An empty message does not replace the line: for app[12]: with nothing after it, Message
    // keeps the whole text.
    EXPECT_EQ(e.Message, c.message.empty() ? c.line : c.message) << c.line;
    EXPECT_EQ(e.Fields.count("syslog_identifier") ? e.Fields.at("syslog_identifier") : "",
              c.identifier)
        << c.line;
    EXPECT_EQ(e.Fields.count("syslog_pid") ? e.Fields.at("syslog_pid") : "", c.pid) << c.line;
  }
}

TEST(SyslogParserTest, UnreadableTimeKeepsTheEventTime) {
  // February 30 has the right shape, so the line is recognised and its host taken, but no such
  // date exists and the time is left alone.
  Event e = fileEvent("Feb 30 22:14:15 web1 app: no such day");
  ASSERT_TRUE(applySyslogParser(e));
  EXPECT_EQ(e.Timestamp, "kept");
  EXPECT_EQ(e.Hostname, "web1");
}

TEST(SyslogParserTest, OtherCategoriesAreNotSearchedForSSHDetails) {
  // The category stays as fileEvent gives it, unlike in the test that sets access, so the same
  // login wording yields neither user nor address.
  Event e = fileEvent(
      "Oct 11 22:14:15 web1 sshd[1]: Accepted publickey for alice from 1.2.3.4 "
      "port 5 ssh2");
  ASSERT_TRUE(applySyslogParser(e));
  EXPECT_EQ(e.Username, "");
  EXPECT_EQ(e.SourceIP, "");
}

}  // namespace
}  // namespace quillmere::logs
