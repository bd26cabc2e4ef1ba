/*
 * Runs applyJSONParser on single log lines and checks its result and what it writes into the
 * event. An accepted line has its members copied into Fields, and some of them also supply the
 * message, user name, source address or timestamp; a rejected line must leave the fields and
 * message as they were. Each test builds its own event with fileEvent and then sets whatever the
 * case needs before parsing. One test counts allocated bytes instead, to keep the cost of deeply
 * nested lines in proportion to their length.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "allocation_counter.h"
#include "local_zone.h"
#include "logs/event.h"
#include "logs/parse/parsers.h"
#include "parser_support.h"

namespace quillmere::logs {
namespace {

using testing::AllocationCounter;
using testing::fileEvent;
using testing::LocalZone;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

TEST(JSONParserTest, FieldsAndMessage) {
  Event e = fileEvent(R"({"level":"warn","msg":"disk full","count":1.7e9})");
  ASSERT_TRUE(applyJSONParser(e));
  // Fields hold the text form of a value, not its spelling in the line: 1.7e9 is stored as
  // 1.7e+09.
  EXPECT_THAT(e.Fields,
              UnorderedElementsAre(Pair("json.level", "warn"), Pair("json.msg", "disk full"),
                                   Pair("json.count", "1.7e+09")));
  EXPECT_EQ(e.Message, "disk full");
  EXPECT_EQ(e.Category, "file");
  EXPECT_EQ(e.EventType, "file.line");
  // The line has no time member, so the event's earlier timestamp stays. "kept" is not a time, so
  // a parsed one could not be mistaken for it.
  EXPECT_EQ(e.Timestamp, "kept");
}

TEST(JSONParserTest, MemberChoices) {
  // Candidates are tried in a fixed order and blank ones are passed over: message, msg, log for
  // the text; username before user; source_ip, then remote_addr before client_ip for the address.
  // The chosen value is tidied, so "  from   log " becomes "from log". Values need not be strings
  // (user 7 gives "7"), and names match by exact case, so Source_IP supplies nothing.
  const struct {
    std::string line;
    std::string message, username, sourceIP;
  } cases[] = {
      {R"({"message":"","msg":"from msg"})", "from msg", "", ""},
      {R"({"message":" \t ","log":"  from   log "})", "from log", "", ""},
      {R"({"message":"first","msg":"second","log":"third"})", "first", "", ""},
      {R"({"msg":{"k":1}})", "map[k:1]", "", ""},
      {R"({"username":"  ","user":"bob"})", "", "bob", ""},
      {R"({"username":" alice ","user":"bob"})", "", "alice", ""},
      {R"({"user":7})", "", "7", ""},
      {R"({"ip":"1.1.1.1","client_ip":"2.2.2.2"})", "", "", "1.1.1.1"},
      {R"({"source_ip":" ","remote_addr":"3.3.3.3","client_ip":"4.4.4.4"})", "", "", "3.3.3.3"},
      {R"({"Source_IP":"5.5.5.5"})", "", "", ""},
  };
  for (const auto& c : cases) {
    Event e = fileEvent(c.line);
    ASSERT_TRUE(applyJSONParser(e)) << c.line;
    // An empty expected message means that no member supplied one and the raw line stays.
    EXPECT_EQ(e.Message, c.message.empty() ? c.line : c.message) << c.line;
    EXPECT_EQ(e.Username, c.username) << c.line;
    EXPECT_EQ(e.SourceIP, c.sourceIP) << c.line;
  }
}

TEST(JSONParserTest, ExistingUserAndAddressAreKept) {
  Event e = fileEvent(R"({"user":"bob","ip":"1.1.1.1"})");
  e.Username = "alice";
  e.SourceIP = "9.9.9.9";
  e.Fields = {{"file_path", "/var/log/app.log"}};
  ASSERT_TRUE(applyJSONParser(e));
  EXPECT_EQ(e.Username, "alice");
  EXPECT_EQ(e.SourceIP, "9.9.9.9");
  // Members that lose to a value already set still appear in Fields, next to the entries that were
  // there before.
  EXPECT_THAT(e.Fields, UnorderedElementsAre(Pair("file_path", "/var/log/app.log"),
                                             Pair("json.user", "bob"), Pair("json.ip", "1.1.1.1")));
}

TEST(JSONParserTest, MemberNamesAreTrimmed) {
  Event e = fileEvent(R"({" k ":" v ","  ":"blank","\u00a0n":1})");
  ASSERT_TRUE(applyJSONParser(e));
  // Trimming a name also removes the no-break space U+00A0, and a name that is blank afterwards
  // gives no field. The value keeps its spaces here, unlike a chosen message or user name.
  EXPECT_THAT(e.Fields, UnorderedElementsAre(Pair("json.k", " v "), Pair("json.n", "1")));
}

TEST(JSONParserTest, NotAnObject) {
  using namespace std::string_literals;
  // A NUL byte is not the end of the line (nlohmann's lexer would take it for one).
  for (const std::string& line :
       {"[1,2]"s, "plain text"s, ""s, "   "s, R"("string")"s, "42"s, R"({"a":1} trailing)"s,
        R"({"a":1)"s, R"({"a":1}{"b":2})"s, "{\"msg\":\"hi\"}\0not json"s, "{\"msg\":\"hi\"}\0"s,
        "{\"msg\":\"h\xffi\"}\0not json"s, "{\"a\":1\0}"s}) {
    // The s suffix on the literals above carries the bytes after a NUL into the line; a plain C
    // string would stop there and the case would test a valid object.
    Event e = fileEvent(line);
    EXPECT_FALSE(applyJSONParser(e)) << line;
    EXPECT_TRUE(e.Fields.empty()) << line;
    EXPECT_EQ(e.Message, line);
  }
}

TEST(JSONParserTest, NullIsAnEmptyObject) {
  Event e = fileEvent(" null ");
  // Unlike the lines in NotAnObject, null counts as parsed; it has no members, so the message
  // keeps the raw line with its outer spaces.
  EXPECT_TRUE(applyJSONParser(e));
  EXPECT_TRUE(e.Fields.empty());
  EXPECT_EQ(e.Message, " null ");
  EXPECT_EQ(e.Timestamp, "kept");
}

TEST(JSONParserTest, InvalidUTF8AndLoneSurrogatesBecomeReplacementCharacters) {
  Event e = fileEvent("{\"msg\":\"bad \xff byte\",\"s\":\"x\\ud800y\",\"ok\":\"\\ud83d\\ude00\"}");
  ASSERT_TRUE(applyJSONParser(e));
  EXPECT_EQ(e.Message, "bad \xef\xbf\xbd byte");
  EXPECT_EQ(e.Fields.at("json.s"), "x\xef\xbf\xbdy");
  EXPECT_EQ(e.Fields.at("json.ok"), "\xf0\x9f\x98\x80");
}

TEST(JSONParserTest, HostileNestingIsNotJSON) {
  const std::string deep = R"({"a":)" + std::string(10001, '[') + std::string(10001, ']') + "}";
  // With the outer object this is 10002 levels and is refused; the 9999 arrays further down make
  // 10000 levels and pass.
  Event e = fileEvent(deep);
  EXPECT_FALSE(applyJSONParser(e));
  EXPECT_TRUE(e.Fields.empty());
  // The invalid byte sends this line through the mending reader, which has to apply a depth limit
  // of its own.
  Event mended =
      fileEvent("{\"s\":\"\xff\",\"a\":" + std::string(10001, '[') + std::string(10001, ']') + "}");
  EXPECT_FALSE(applyJSONParser(mended));
  const std::string fine = R"({"a":)" + std::string(9999, '[') + std::string(9999, ']') + "}";
  Event ok = fileEvent(fine);
  EXPECT_TRUE(applyJSONParser(ok));
}

// A line of 1 MB: a long string at the bottom of `depth` nested containers, each opened by
// `open` and closed by `close`.
std::string nestedLine(std::size_t depth, std::string_view open, std::string_view close) {
  std::string line = R"({"a":)";
  for (std::size_t i = 0; i < depth; ++i) line += open;
  // The 3 covers the two quotes and the last brace, so the line is exactly 1,000,000 bytes. For
  // 9990 arrays the fill is 1,000,000 - 9995 - 9990 - 3 = 980,012. The containers must take up
  // less than the total, or this unsigned subtraction wraps around.
  const std::size_t fill = 1'000'000 - line.size() - depth * close.size() - 3;
  line += '"';
  line.append(fill, 'x');
  line += '"';
  for (std::size_t i = 0; i < depth; ++i) line += close;
  line += '}';
  return line;
}

// Each closing container used to copy its whole text into its parent, so the work grew with
// depth times length (seconds of CPU for one such line). The bytes allocated while parsing are
// a measure of that work which no machine load can blur.
TEST(JSONParserTest, ADeepLineCostsInProportionToItsLength) {
  const struct {
    const char* shape;
    std::string_view open, close, textOpen, textClose;
  } shapes[] = {
      {"arrays", "[", "]", "[", "]"},
      {"objects", R"({"k":)", "}", "map[k:", "]"},
      {"arrays of objects", R"([{"k":)", "}]", "[map[k:", "]]"},
      {"objects whose keys need sorting", R"({"b":1,"a":)", "}", "map[a:", " b:1]"},
  };
  for (const auto& shape : shapes) {
    // "[{" opens two levels at once, so half the count keeps that shape at 9991 levels with the
    // outer object, below the nesting limit. The other long openers share the smaller depth.
    const std::size_t depth = shape.open.size() > 1 ? 4995 : 9990;
    const std::string line = nestedLine(depth, shape.open, shape.close);
    Event e = fileEvent(line);
    std::size_t allocated = 0;
    {
      // The counter lives just for this block and the event is built before it, so copying the
      // line into the event is not measured.
      AllocationCounter counter;
      ASSERT_TRUE(applyJSONParser(e)) << shape.shape;
      allocated = counter.bytes();
    }
    EXPECT_LT(allocated, 32 * line.size()) << shape.shape;  // 7 to 12 times; it was 15 000
    const std::string& text = e.Fields.at("json.a");
    // The expected size is the container text plus the run of x. The run is the line without its
    // containers and the 8 bytes of {"a":""}; for arrays that is 980,012, and the whole text has
    // 999,992 bytes.
    ASSERT_EQ(text.size(), depth * (shape.textOpen.size() + shape.textClose.size()) +
                               (line.size() - depth * (shape.open.size() + shape.close.size()) -
                                std::string_view(R"({"a":""})").size()))
        << shape.shape;
    EXPECT_TRUE(text.starts_with(shape.textOpen)) << shape.shape;
    EXPECT_TRUE(text.ends_with(shape.textClose)) << shape.shape;
    // The run of x starts after the opening texts and must reach unbroken to the first closing
    // text. For arrays it goes from 9990 to 990,002.
    const std::size_t x = depth * shape.textOpen.size();
    EXPECT_EQ(text.find_first_not_of('x', x), text.size() - depth * shape.textClose.size())
        << shape.shape;
  }
}

TEST(JSONParserTest, Timestamps) {
  // Pins the zone for the whole test, so the expected texts do not depend on the machine's
  // setting.
  LocalZone zone("UTC");
  // The size of a number picks its unit: 1700000000 is read as seconds, 1700000000123 as
  // milliseconds and 1700000000123456 as microseconds. An unusable @timestamp passes the choice on
  // to time, and 13:55:36+02:00 comes out as 11:55:36Z. The year 1 zero time and a boolean set
  // nothing, and journal and service events keep the timestamp they came with.
  const struct {
    std::string sourceKind, line, want;
  } cases[] = {
      {"file", R"({"ts":1700000000})", "2023-11-14T22:13:20Z"},
      {"file", R"({"ts":1700000000123})", "2023-11-14T22:13:20.123Z"},
      {"file", R"({"ts":1700000000123456})", "2023-11-14T22:13:20.123456Z"},
      {"file", R"({"ts":"1700000000.5"})", "2023-11-14T22:13:20.5Z"},
      {"", R"({"@timestamp":"nope","time":"2023-10-10T13:55:36+02:00"})", "2023-10-10T11:55:36Z"},
      {"file", R"({"timestamp":true})", "kept"},
      {"file", R"({"time":"0001-01-01T00:00:00Z"})", "kept"},
      {"journal", R"({"ts":1700000000})", "kept"},
      {"service", R"({"ts":1700000000})", "kept"},
  };
  for (const auto& c : cases) {
    Event e = fileEvent(c.line);
    e.SourceKind = c.sourceKind;
    // A time that is ignored or cannot be read does not make the line fail.
    ASSERT_TRUE(applyJSONParser(e));
    EXPECT_EQ(e.Timestamp, c.want) << c.line;
  }
}

}  // namespace
}  // namespace quillmere::logs
