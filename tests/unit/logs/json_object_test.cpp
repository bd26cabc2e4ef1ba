/*
 * Checks how decoded JSON values are turned into text: numbers in a short decimal or exponent
 * form, arrays as [a b] and objects as map[k:v] with sorted keys. Fixed tables pin single forms
 * first. Then randomValue builds nested documents, and for each one the text that decodeJSONObject
 * stores with the member is compared with the text referenceText derives from a separately parsed
 * tree. Lines holding an invalid byte are mixed in, because they go through a second reader that
 * must give the same text.
 */
#include "logs/parse/json_object.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "common/json.h"

namespace quillmere::logs {
namespace {

TEST(JSONValueTextTest, Numbers) {
  // The digits are the fewest that read back as the same double. The exponent form starts at 1e6
  // and below 0.0001: 999999.5 stays plain while 1234567 becomes 1.234567e+06. An exponent carries
  // its sign and at least two digits, and negative zero keeps its minus.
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
  // Integers go through double too: 9007199254740993 is 2^53 + 1, which a double cannot hold, so
  // it comes out ending in 992. Keys sort by byte value, giving B, _, a, b. Strings lose their
  // quotes, so inside an array the single element "a b" reads like two.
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
    // decodeJSONObject takes a whole object, so each value is wrapped as its sole member.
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
  // One bad byte becomes one U+FFFD, which is ef bf bd in UTF-8.
  EXPECT_EQ(decoded->find("bad")->text, "\xef\xbf\xbd");
  EXPECT_EQ(decoded->find("n")->text, "1.7e+09");
  // The number stays available beside its text, so nobody has to parse 1.7e+09 back.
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
  // The nested k is given as 1 and then as 2, with j between; it comes out once, with 2, in its
  // sorted place after j.
  EXPECT_EQ(decoded->find("o")->text, "map[j:0 k:2]");
  // An absent name gives a null pointer, so a caller must check before reading the value.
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
    // nlohmann keeps signed, unsigned and floating numbers as separate types. They land here
    // together and pass through double, so large integers round as they do in the decoder.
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
  // 0 is an array, 1 an object and 2 a scalar; from depth 5 on a scalar is forced, which ends the
  // recursion.
  const int kind = depth >= 5 ? 2 : static_cast<int>(rng() % 3);
  // Zero to three members, so empty containers occur as well; a scalar ignores the count.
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
  // The fixed seed keeps the documents the same from run to run, and a failure prints the line
  // that caused it.
  std::mt19937 rng(20240611);
  for (int i = 0; i < 3000; ++i) {
    // Every second line takes the mending path too.
    const std::string line = R"({"v":)" + randomValue(rng, 0) + (i % 2 ? ",\"m\":\"\xff\"}" : "}");
    const auto tree = json::Parse(line);
    ASSERT_TRUE(tree) << line;
    const std::optional<JsonObject> decoded = decodeJSONObject(line);
    ASSERT_TRUE(decoded) << line;
    // The pointer is dereferenced next, so a missing member has to end the test here.
    ASSERT_NE(decoded->find("v"), nullptr) << line;
    EXPECT_EQ(decoded->find("v")->text, referenceText((*tree)["v"])) << line;
  }
}

}  // namespace
}  // namespace quillmere::logs
