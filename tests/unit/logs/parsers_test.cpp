#include "logs/parsers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <array>
#include <cmath>
#include <limits>
#include <random>
#include <span>
#include <string>

#include "allocation_counter.h"
#include "local_zone.h"
#include "logs/event.h"
#include "logs/json_object.h"

namespace quillmere::logs {
namespace {

using testing::AllocationCounter;
using testing::LocalZone;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

Event fileEvent(std::string message) {
  Event e;
  e.Timestamp = "kept";
  e.SourceKind = "file";
  e.Category = "file";
  e.EventType = "file.line";
  e.Message = std::move(message);
  return e;
}

// ---- dispatch ----------------------------------------------------------------------------

TEST(ApplyParserTest, NamesAreNormalisedAndUnknownOnesRunNothing) {
  Event e = fileEvent(R"({"msg":"hi"})");
  EXPECT_TRUE(applyParser(e, " JSON "));
  EXPECT_EQ(e.Message, "hi");
  for (const char* name : {"nginx", "", "none", "regex"}) {
    Event untouched = fileEvent(R"({"msg":"hi"})");
    EXPECT_FALSE(applyParser(untouched, name)) << name;
    EXPECT_EQ(untouched.Message, R"({"msg":"hi"})");
    EXPECT_TRUE(untouched.Fields.empty());
  }
  Event line = fileEvent("Oct 11 22:14:15 web1 cron: job");
  EXPECT_TRUE(applyParser(line, "Syslog"));
  Event access = fileEvent(R"(1.2.3.4 - - [10/Oct/2023:13:55:36 +0200] "GET / HTTP/1.1" 200 5)");
  EXPECT_TRUE(applyParser(access, "nginx_access"));
}

TEST(CompilePatternDeathTest, APatternThatDoesNotCompileStopsTheProgram) {
  EXPECT_DEATH(compilePattern("brokenPattern", "(unclosed"),
               "pattern brokenPattern does not compile: missing \\)");
}

// ---- text form of JSON values ------------------------------------------------------------

TEST(JSONValueTextTest, Numbers) {
  const std::pair<double, std::string> cases[] = {
      {3, "3"},
      {-2.5, "-2.5"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {0.000015, "1.5e-05"},
      {123456, "123456"},
      {999999.5, "999999.5"},
      {1234567, "1.234567e+06"},
      {1e6, "1e+06"},
      {1.7e9, "1.7e+09"},
      {1700000000123, "1.700000000123e+12"},
      {0, "0"},
      {-0.0, "-0"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {12345.678, "12345.678"},
      {100, "100"},
      {-100000, "-100000"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(formatJSONNumber(value), want) << want;
}

TEST(JSONValueTextTest, Kinds) {
  const std::pair<std::string, std::string> cases[] = {
      {R"("plain \u00e9 text")", "plain é text"},
      {R"(" spaced ")", " spaced "},
      {R"(1700000000)", "1.7e+09"},
      {R"(9007199254740993)", "9.007199254740992e+15"},
      {R"(18446744073709551615)", "1.8446744073709552e+19"},
      {R"(-7)", "-7"},
      {R"(true)", "true"},
      {R"(false)", "false"},
      {R"(null)", "<nil>"},
      {R"([])", "[]"},
      {R"({})", "map[]"},
      {R"([1,"a b",null,[true]])", "[1 a b <nil> [true]]"},
      {R"({"b":2,"a":{"y":[],"x":"s"},"B":1,"_":0})", "map[B:1 _:0 a:map[x:s y:[]] b:2]"},
  };
  for (const auto& [input, want] : cases) {
    const std::optional<JsonObject> decoded = decodeJSONObject(R"({"v":)" + input + "}");
    ASSERT_TRUE(decoded) << input;
    ASSERT_EQ(decoded->members.size(), 1u);
    EXPECT_EQ(decoded->members[0].value.text, want) << input;
  }
}

TEST(JSONValueTextTest, MendedTextsGiveTheSameForms) {
  // Invalid bytes send the line through the mending reader; the forms must not change.
  const std::optional<JsonObject> decoded = decodeJSONObject(
      "{\"bad\":\"\xff\",\"n\":1700000000,\"o\":{\"b\":[1,\"x\",null],\"a\":true},"
      "\"z\":-0.5}");
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->members.size(), 4u);
  EXPECT_EQ(decoded->find("bad")->text, "\xef\xbf\xbd");
  EXPECT_EQ(decoded->find("n")->text, "1.7e+09");
  EXPECT_EQ(decoded->find("n")->kind, JsonValue::Kind::Number);
  EXPECT_EQ(decoded->find("n")->number, 1700000000.0);
  EXPECT_EQ(decoded->find("o")->text, "map[a:true b:[1 x <nil>]]");
  EXPECT_EQ(decoded->find("z")->text, "-0.5");
}

TEST(JSONValueTextTest, RepeatedNamesKeepTheLastValue) {
  const std::optional<JsonObject> decoded =
      decodeJSONObject(R"({"a":1,"o":{"k":1,"j":0,"k":2},"a":"second"})");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->find("a")->text, "second");
  EXPECT_EQ(decoded->find("o")->text, "map[j:0 k:2]");
  EXPECT_EQ(decoded->find("missing"), nullptr);
}

// The text form as the rules state it, from nlohmann's tree (whose objects hold each key once,
// the last value, in ascending byte order).
std::string referenceText(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::string:
      return v.get<std::string>();
    case json::Value::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case json::Value::value_t::null:
      return "<nil>";
    case json::Value::value_t::array: {
      std::string out = "[";
      for (std::size_t i = 0; i < v.size(); ++i) out += (i > 0 ? " " : "") + referenceText(v[i]);
      return out + "]";
    }
    case json::Value::value_t::object: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [key, member] : v.items()) {
        out += (first ? "" : " ") + key + ":" + referenceText(member);
        first = false;
      }
      return out + "]";
    }
    default:
      return formatJSONNumber(v.get<double>());
  }
}

// A random document of nested arrays and objects whose keys come in and out of order and
// repeat, so every way an object's text is built (in place, or from its sorted members, inside
// or around one another) is taken.
std::string randomValue(std::mt19937& rng, int depth) {
  static const char* const keys[] = {R"("")",    R"("a")",      R"("b")", R"("B")",
                                     R"("a b")", R"("\u00e9")", R"("ab")"};
  static const char* const scalars[] = {"1",    "-2.5",  "1e9",      "true",
                                        "null", R"("")", R"(" s ")", R"("\u00e9")"};
  const int kind = depth >= 5 ? 2 : static_cast<int>(rng() % 3);
  const std::size_t n = rng() % 4;
  std::string out;
  if (kind == 0) {
    out = "[";
    for (std::size_t i = 0; i < n; ++i) out += (i > 0 ? "," : "") + randomValue(rng, depth + 1);
    return out + "]";
  }
  if (kind == 1) {
    out = "{";
    for (std::size_t i = 0; i < n; ++i) {
      out += (i > 0 ? "," : "") + std::string(keys[rng() % std::size(keys)]) + ":" +
             randomValue(rng, depth + 1);
    }
    return out + "}";
  }
  return scalars[rng() % std::size(scalars)];
}

TEST(JSONValueTextTest, AgreesWithTheTreeOnRandomNesting) {
  std::mt19937 rng(20240611);
  for (int i = 0; i < 3000; ++i) {
    // Every second line takes the mending path too.
    const std::string line = R"({"v":)" + randomValue(rng, 0) + (i % 2 ? ",\"m\":\"\xff\"}" : "}");
    const auto tree = json::Parse(line);
    ASSERT_TRUE(tree) << line;
    const std::optional<JsonObject> decoded = decodeJSONObject(line);
    ASSERT_TRUE(decoded) << line;
    ASSERT_NE(decoded->find("v"), nullptr) << line;
    EXPECT_EQ(decoded->find("v")->text, referenceText((*tree)["v"])) << line;
  }
}

// ---- JSON lines --------------------------------------------------------------------------

TEST(JSONParserTest, FieldsAndMessage) {
  Event e = fileEvent(R"({"level":"warn","msg":"disk full","count":1.7e9})");
  ASSERT_TRUE(applyJSONParser(e));
  EXPECT_THAT(e.Fields,
              UnorderedElementsAre(Pair("json.level", "warn"), Pair("json.msg", "disk full"),
                                   Pair("json.count", "1.7e+09")));
  EXPECT_EQ(e.Message, "disk full");
  EXPECT_EQ(e.Category, "file");
  EXPECT_EQ(e.EventType, "file.line");
  EXPECT_EQ(e.Timestamp, "kept");
}

TEST(JSONParserTest, MemberChoices) {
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
  EXPECT_THAT(e.Fields, UnorderedElementsAre(Pair("file_path", "/var/log/app.log"),
                                             Pair("json.user", "bob"), Pair("json.ip", "1.1.1.1")));
}

TEST(JSONParserTest, MemberNamesAreTrimmed) {
  Event e = fileEvent(R"({" k ":" v ","  ":"blank","\u00a0n":1})");
  ASSERT_TRUE(applyJSONParser(e));
  EXPECT_THAT(e.Fields, UnorderedElementsAre(Pair("json.k", " v "), Pair("json.n", "1")));
}

TEST(JSONParserTest, NotAnObject) {
  using namespace std::string_literals;
  // A NUL byte is not the end of the line (nlohmann's lexer would take it for one).
  for (const std::string& line :
       {"[1,2]"s, "plain text"s, ""s, "   "s, R"("string")"s, "42"s, R"({"a":1} trailing)"s,
        R"({"a":1)"s, R"({"a":1}{"b":2})"s, "{\"msg\":\"hi\"}\0not json"s, "{\"msg\":\"hi\"}\0"s,
        "{\"msg\":\"h\xffi\"}\0not json"s, "{\"a\":1\0}"s}) {
    Event e = fileEvent(line);
    EXPECT_FALSE(applyJSONParser(e)) << line;
    EXPECT_TRUE(e.Fields.empty()) << line;
    EXPECT_EQ(e.Message, line);
  }
}

TEST(JSONParserTest, NullIsAnEmptyObject) {
  Event e = fileEvent(" null ");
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
  Event e = fileEvent(deep);
  EXPECT_FALSE(applyJSONParser(e));
  EXPECT_TRUE(e.Fields.empty());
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
    const std::size_t depth = shape.open.size() > 1 ? 4995 : 9990;
    const std::string line = nestedLine(depth, shape.open, shape.close);
    Event e = fileEvent(line);
    std::size_t allocated = 0;
    {
      AllocationCounter counter;
      ASSERT_TRUE(applyJSONParser(e)) << shape.shape;
      allocated = counter.bytes();
    }
    EXPECT_LT(allocated, 32 * line.size()) << shape.shape;  // 7 to 12 times; it was 15 000
    const std::string& text = e.Fields.at("json.a");
    ASSERT_EQ(text.size(), depth * (shape.textOpen.size() + shape.textClose.size()) +
                               (line.size() - depth * (shape.open.size() + shape.close.size()) -
                                std::string_view(R"({"a":""})").size()))
        << shape.shape;
    EXPECT_TRUE(text.starts_with(shape.textOpen)) << shape.shape;
    EXPECT_TRUE(text.ends_with(shape.textClose)) << shape.shape;
    const std::size_t x = depth * shape.textOpen.size();
    EXPECT_EQ(text.find_first_not_of('x', x), text.size() - depth * shape.textClose.size())
        << shape.shape;
  }
}

TEST(JSONParserTest, Timestamps) {
  LocalZone zone("UTC");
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
    ASSERT_TRUE(applyJSONParser(e));
    EXPECT_EQ(e.Timestamp, c.want) << c.line;
  }
}

// ---- nginx access lines ------------------------------------------------------------------

constexpr const char* kAccessLine =
    R"(203.0.113.5 - - [10/Oct/2023:13:55:36 +0200] "GET /index.html HTTP/1.1" 200 512 )"
    R"re("https://example.org/" "Mozilla/5.0 (X11; Linux x86_64)")re";

TEST(NginxParserTest, CombinedLine) {
  Event e = fileEvent(kAccessLine);
  ASSERT_TRUE(applyNginxAccessParser(e));
  EXPECT_THAT(e.Fields, UnorderedElementsAre(
                            Pair("nginx.time_local", "10/Oct/2023:13:55:36 +0200"),
                            Pair("nginx.method", "GET"), Pair("nginx.path", "/index.html"),
                            Pair("nginx.status", "200"), Pair("nginx.body_bytes_sent", "512")));
  EXPECT_EQ(e.SourceIP, "203.0.113.5");
  EXPECT_EQ(e.EventType, "http.access");
  EXPECT_EQ(e.Category, "file");
  EXPECT_EQ(e.Timestamp, "2023-10-10T11:55:36Z");
  EXPECT_EQ(e.Message, kAccessLine);
}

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
    if (!c.recognised) {
      EXPECT_TRUE(e.Fields.empty()) << c.line;
      EXPECT_EQ(e.EventType, "file.line") << c.line;
      continue;
    }
    EXPECT_EQ(e.Fields.at("nginx.path"), c.path) << c.line;
    EXPECT_EQ(e.Timestamp, c.timestamp) << c.line;
  }
  Event spaced = fileEvent(R"(1.2.3.4 - - [ 10/Oct/2023:13:55:36 +0200 ] "GET /a HTTP/1.1" 1 2)");
  EXPECT_FALSE(applyNginxAccessParser(spaced));
  Event untrimmed =
      fileEvent(R"(1.2.3.4 - - [ 10/Oct/2023:13:55:36 +0200 ] "GET /a HTTP/1.1" 200 2)");
  ASSERT_TRUE(applyNginxAccessParser(untrimmed));
  EXPECT_EQ(untrimmed.Fields.at("nginx.time_local"), " 10/Oct/2023:13:55:36 +0200 ");
}

// ---- syslog lines ------------------------------------------------------------------------

// The patterns matched with every group by RE2 itself: the reference that the walks over a
// matched line must agree with.
template <std::size_t N>
std::optional<std::array<std::string, N>> referenceGroups(const RE2& re, std::string_view line) {
  std::array<re2::StringPiece, N + 1> groups;
  if (!re.Match(line, 0, line.size(), RE2::UNANCHORED, groups.data(), N + 1)) return std::nullopt;
  std::array<std::string, N> out;
  for (std::size_t i = 0; i < N; ++i) {
    out[i] = std::string(groups[i + 1].data(), groups[i + 1].size());
  }
  return out;
}

std::optional<std::array<std::string, 5>> referenceGroups(std::string_view line) {
  static const RE2 re(kSyslogLinePattern, RE2::Latin1);
  return referenceGroups<5>(re, line);
}

std::optional<std::array<std::string, 6>> referenceNginxGroups(std::string_view line) {
  static const RE2 re(kNginxAccessPattern, RE2::Latin1);
  return referenceGroups<6>(re, line);
}

std::optional<std::array<std::string, 5>> splitGroups(std::string_view line) {
  const std::optional<SyslogLine> m = matchSyslogLine(line);
  if (!m) return std::nullopt;
  return std::array<std::string, 5>{std::string(m->timestamp), std::string(m->host),
                                    std::string(m->identifier), std::string(m->pid),
                                    std::string(m->message)};
}

std::optional<std::array<std::string, 6>> nginxGroups(std::string_view line) {
  const std::optional<NginxAccessLine> m = matchNginxAccessLine(line);
  if (!m) return std::nullopt;
  return std::array<std::string, 6>{std::string(m->client), std::string(m->timeLocal),
                                    std::string(m->method), std::string(m->path),
                                    std::string(m->status), std::string(m->bodyBytes)};
}

// Random lines from pieces the pattern cares about; returns how many matched.
template <class Check>
int randomLines(const std::string& start, std::span<const std::string> pieces, Check check) {
  std::mt19937 rng(20231011);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> length(1, 14);
  int matched = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string line = start;
    for (int n = length(rng); n > 0; --n) line += pieces[pick(rng)];
    matched += check(line);
    if (::testing::Test::HasFailure()) break;
  }
  return matched;
}

TEST(SyslogMatchTest, AgreesWithTheWholePatternOnTrickyLines) {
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
  const std::string matchy = R"(1.2.3.4 - - [10/Oct] "GET /a HTTP/1.1" )";
  for (const std::string& start : {matchy, std::string("1.2.3.4 - - ["), std::string()}) {
    const int matched = randomLines(start, pieces, [](const std::string& line) {
      const auto want = referenceNginxGroups(line);
      EXPECT_EQ(nginxGroups(line), want) << line;
      return want.has_value();
    });
    if (start == matchy) {
      EXPECT_GT(matched, 200);
    }
  }
}

TEST(SyslogParserTest, PriorityHostIdentifierAndSSHDetails) {
  LocalZone zone("UTC");
  Event e = fileEvent(
      "<38>Oct 11 22:14:15 web1 sshd[4242]: Accepted publickey for alice from 198.51.100.7 port "
      "50000 ssh2");
  e.Category = "access";
  ASSERT_TRUE(applySyslogParser(e));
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
  EXPECT_EQ(e.SourceIP, "198.51.100.7");
  EXPECT_EQ(e.Timestamp, "kept");
}

TEST(SyslogParserTest, Lines) {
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
    EXPECT_EQ(e.Message, c.message.empty() ? c.line : c.message) << c.line;
    EXPECT_EQ(e.Fields.count("syslog_identifier") ? e.Fields.at("syslog_identifier") : "",
              c.identifier)
        << c.line;
    EXPECT_EQ(e.Fields.count("syslog_pid") ? e.Fields.at("syslog_pid") : "", c.pid) << c.line;
  }
}

TEST(SyslogParserTest, UnreadableTimeKeepsTheEventTime) {
  Event e = fileEvent("Feb 30 22:14:15 web1 app: no such day");
  ASSERT_TRUE(applySyslogParser(e));
  EXPECT_EQ(e.Timestamp, "kept");
  EXPECT_EQ(e.Hostname, "web1");
}

TEST(SyslogParserTest, OtherCategoriesAreNotSearchedForSSHDetails) {
  Event e = fileEvent(
      "Oct 11 22:14:15 web1 sshd[1]: Accepted publickey for alice from 1.2.3.4 "
      "port 5 ssh2");
  ASSERT_TRUE(applySyslogParser(e));
  EXPECT_EQ(e.Username, "");
  EXPECT_EQ(e.SourceIP, "");
}

}  // namespace
}  // namespace quillmere::logs
