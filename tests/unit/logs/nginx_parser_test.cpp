/*
 * Tests the nginx access-log parser at two levels. The event tests build an event with fileEvent,
 * run applyNginxAccessParser on it and check the fields, the UTC timestamp and which values
 * already in the event are replaced. The matcher tests bring the result of matchNginxAccessLine
 * and the groups RE2 finds for kNginxAccessPattern into the same optional array of six strings, so
 * one comparison covers both whether a line matches and what each group holds. There RE2 is the
 * reference, and the fixed and random lines carry no hand-written results.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "logs/event.h"
#include "logs/parse/parsers.h"
#include "parser_support.h"

namespace quillmere::logs {
namespace {

using testing::fileEvent;
using ::testing::Pair;
using testing::randomLines;
using testing::referenceGroups;
using ::testing::UnorderedElementsAre;

// The second literal uses the delimiter "re" because the user agent ends in a parenthesis and a
// quote, which would close a plain raw string too early.
constexpr const char* kAccessLine =
    R"(203.0.113.5 - - [10/Oct/2023:13:55:36 +0200] "GET /index.html HTTP/1.1" 200 512 )"
    R"re("https://example.org/" "Mozilla/5.0 (X11; Linux x86_64)")re";

TEST(NginxParserTest, CombinedLine) {
  Event e = fileEvent(kAccessLine);
  ASSERT_TRUE(applyNginxAccessParser(e));
  // The matcher demands exactly these five fields: the client goes to SourceIP, and neither the
  // referrer nor the user agent becomes a field.
  EXPECT_THAT(e.Fields, UnorderedElementsAre(
                            Pair("nginx.time_local", "10/Oct/2023:13:55:36 +0200"),
                            Pair("nginx.method", "GET"), Pair("nginx.path", "/index.html"),
                            Pair("nginx.status", "200"), Pair("nginx.body_bytes_sent", "512")));
  EXPECT_EQ(e.SourceIP, "203.0.113.5");
  EXPECT_EQ(e.EventType, "http.access");
  EXPECT_EQ(e.Category, "file");
  // 13:55:36 at +0200 is 11:55:36 in UTC.
  EXPECT_EQ(e.Timestamp, "2023-10-10T11:55:36Z");
  EXPECT_EQ(e.Message, kAccessLine);
}

// Only placeholder values give way: the category "system" becomes "access", and the event types
// "system" and empty become "http.access". The comparison is case-sensitive, so "System" and
// "File.line" stay, and an address already set wins over the client of the line.
TEST(NginxParserTest, CategoryEventTypeAndAddressRules) {
  const struct {
    std::string category, eventType, sourceIP;
    std::string wantCategory, wantEventType, wantSourceIP;
  } cases[] = {
      {"system", "system", "", "access", "http.access", "203.0.113.5"},
      {"system", "", "10.0.0.1", "access", "http.access", "10.0.0.1"},
      {"web", "custom", "", "web", "custom", "203.0.113.5"},
      {"System", "File.line", "", "System", "File.line", "203.0.113.5"},
  };
  for (const auto& c : cases) {
    Event e = fileEvent(kAccessLine);
    e.Category = c.category;
    e.EventType = c.eventType;
    e.SourceIP = c.sourceIP;
    ASSERT_TRUE(applyNginxAccessParser(e));
    EXPECT_EQ(e.Category, c.wantCategory);
    EXPECT_EQ(e.EventType, c.wantEventType);
    EXPECT_EQ(e.SourceIP, c.wantSourceIP);
  }
}

// The refused lines break one rule each: no protocol, a lower-case method, a two-digit status, no
// byte count, one column too few, a leading blank. An unreadable time does not refuse the line;
// the event then keeps its old timestamp.
TEST(NginxParserTest, RecognisedAndRefusedLines) {
  const struct {
    std::string line;
    bool recognised;
    std::string path, timestamp;
  } cases[] = {
      {R"(1.2.3.4 - - [10/Oct/2023:13:55:36 +0200] "GET /index.html" 200 512)", false, "", ""},
      {R"(1.2.3.4 - - [10/Oct/2023:13:55:36 +0200] "get / HTTP/1.1" 200 512)", false, "", ""},
      {R"(1.2.3.4 - - [10/Oct/2023:13:55:36 +0200] "GET / HTTP/1.1" 20 512)", false, "", ""},
      {R"(1.2.3.4 - - [10/Oct/2023:13:55:36 +0200] "GET / HTTP/1.1" 200)", false, "", ""},
      {R"(1.2.3.4 - [10/Oct/2023:13:55:36 +0200] "GET / HTTP/1.1" 200 5)", false, "", ""},
      {R"( 1.2.3.4 - - [10/Oct/2023:13:55:36 +0200] "GET / HTTP/1.1" 200 5)", false, "", ""},
      {R"(1.2.3.4 - - [yesterday] "GET / HTTP/1.1" 200 5)", true, "/", "kept"},
      {R"(1.2.3.4 - - [ 10/Oct/2023:13:55:36 +0200 ] "GET /a HTTP/2.0" 404 -)", true, "/a",
       "2023-10-10T11:55:36Z"},
      {"1.2.3.4\t-  -  [10/Oct/2023:13:55:36 +0000] \"POST /x?y=1 HTTP/1.0\" 201 0", true, "/x?y=1",
       "2023-10-10T13:55:36Z"},
      // Bytes that are not UTF-8 count as characters.
      {"1.2.3.4 - \xff [10/Oct/2023:13:55:36 +0000] \"GET /caf\xe9 HTTP/1.1\" 200 5", true,
       "/caf\xe9", "2023-10-10T13:55:36Z"},
  };
  for (const auto& c : cases) {
    Event e = fileEvent(c.line);
    ASSERT_EQ(applyNginxAccessParser(e), c.recognised) << c.line;
    // A refused line must leave the event as it was, since the caller goes on using it. There is
    // no path field to look up then, hence the continue.
    if (!c.recognised) {
      EXPECT_TRUE(e.Fields.empty()) << c.line;
      EXPECT_EQ(e.EventType, "file.line") << c.line;
      continue;
    }
    EXPECT_EQ(e.Fields.at("nginx.path"), c.path) << c.line;
    EXPECT_EQ(e.Timestamp, c.timestamp) << c.line;
  }
  // The same line twice but for the status: "1" is refused, "200" accepted. The blanks inside the
  // brackets stay in the field although the timestamp is read without them.
  Event spaced = fileEvent(R"(1.2.3.4 - - [ 10/Oct/2023:13:55:36 +0200 ] "GET /a HTTP/1.1" 1 2)");
  EXPECT_FALSE(applyNginxAccessParser(spaced));
  Event untrimmed =
      fileEvent(R"(1.2.3.4 - - [ 10/Oct/2023:13:55:36 +0200 ] "GET /a HTTP/1.1" 200 2)");
  ASSERT_TRUE(applyNginxAccessParser(untrimmed));
  EXPECT_EQ(untrimmed.Fields.at("nginx.time_local"), " 10/Oct/2023:13:55:36 +0200 ");
}

std::optional<std::array<std::string, 6>> referenceNginxGroups(std::string_view line) {
  // Latin1 makes each byte one character, so bytes such as \xff can match. The pattern is compiled
  // once for the thousands of random lines.
  static const RE2 re(kNginxAccessPattern, RE2::Latin1);
  return referenceGroups<6>(re, line);
}

std::optional<std::array<std::string, 6>> nginxGroups(std::string_view line) {
  const std::optional<NginxAccessLine> m = matchNginxAccessLine(line);
  if (!m) return std::nullopt;
  // The order must be that of the pattern's groups, as the arrays are compared by position.
  return std::array<std::string, 6>{std::string(m->client), std::string(m->timeLocal),
                                    std::string(m->method), std::string(m->path),
                                    std::string(m->status), std::string(m->bodyBytes)};
}

// Brackets inside the time, quotes inside the path, a four-digit status, line breaks and stray
// bytes are where a hand-written walk could part from the pattern's greedy matching and
// backtracking.
TEST(NginxMatchTest, AgreesWithTheWholePatternOnTrickyLines) {
  const std::string lines[] = {
      kAccessLine,
      R"(1.2.3.4 - - [a]b] "GET / HTTP/1.1" 200 5)",
      R"(1.2.3.4 - - [a] "GET /"x HTTP/1.1" 200 5)",
      R"(1.2.3.4 - - [a] "GET / HTTP/1.1 x" 200 5)",
      R"(1.2.3.4 - - [a] "GET  /  HTTP/1.1"  200  5 rest)",
      R"(1.2.3.4 - - [a] "GET / HTTP/"" 200 5)",
      R"(1.2.3.4 - - [a] "GET / HTTP/1.1" 2000 5)",
      R"(1.2.3.4 - - [a] "GET / HTTP/1.1" 200 5"x)",
      R"(1.2.3.4 - - [] "GET / HTTP/1.1" 200 5)",
      R"(1.2.3.4 - - [[x]] "GET / HTTP/1.1" 200 5)",
      R"(1.2.3.4 -[ - [x] "GET / HTTP/1.1" 200 5)",
      R"(1.2.3.4 - - [x] "GETx / HTTP/1.1" 200 5)",
      R"(1.2.3.4 - - [x] "G / HTTP/1.1" 200 5)",
      "1.2.3.4 - - [x\ny] \"GET / HTTP/1.1\" 200 5\n",
      "\xff - - [\xfe] \"GET /\xe9 HTTP/\x80\" 200 \xff",
  };
  for (const std::string& line : lines) {
    EXPECT_EQ(nginxGroups(line), referenceNginxGroups(line)) << line;
  }
}

TEST(NginxMatchTest, AgreesWithTheWholePatternOnRandomLines) {
  const std::string pieces[] = {" ",  "\t",  "-",  "[",     "]",   "x",    "\"", "GET",
                                "/a", "200", "20", "HTTP/", "1.1", "\xff", "\n", "[10/Oct]"};
  // Holds everything up to the status, so that a few random pieces such as "200", a blank and "x"
  // can complete a match.
  const std::string matchy = R"(1.2.3.4 - - [10/Oct] "GET /a HTTP/1.1" )";
  for (const std::string& start : {matchy, std::string("1.2.3.4 - - ["), std::string()}) {
    const int matched = randomLines(start, pieces, [](const std::string& line) {
      const auto want = referenceNginxGroups(line);
      EXPECT_EQ(nginxGroups(line), want) << line;
      return want.has_value();
    });
    // Without a minimum the test could pass by comparing refusals alone. It is asked only of this
    // start, as the others leave far more of the line to chance.
    if (start == matchy) {
      EXPECT_GT(matched, 200);
    }
  }
}

}  // namespace
}  // namespace quillmere::logs
