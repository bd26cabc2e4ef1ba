/*
 * Pins down the JSON writer and reader by exact output text, exact values and exact or partial
 * error texts. The writing half sends strings, numbers and containers through the quoting
 * functions and Writer, then compares the whole result. The reading half turns text into a Value
 * with Parse or ParseFirst, then takes fields out of it by name and checks the outcome and the
 * error kind. The tests share no fixture: each builds its own input and output, and only two small
 * helpers are reused, one to quote a string and one to write a sample document.
 */
#include "common/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "common/strings.h"

namespace quillmere::json {
namespace {

// Starts from an empty string, so the result is just what AppendQuoted added, surrounding quotes
// included.
std::string jsonQuoted(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

// ---- writing ----

TEST(JsonWriter, StringEscapes) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"plain text", R"("plain text")"},
      {"<script>&</script>", R"("\u003cscript\u003e\u0026\u003c/script\u003e")"},
      {"a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"\"\\/", R"("\"\\/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string_view("\x00\x01\x1f\x0b", 4), R"("\u0000\u0001\u001f\u000b")"},
      {"\x7f", "\"\x7f\""},
      {"\xff", R"("\ufffd")"},
      {"a\xc3(b", R"("a\ufffd(b")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is three bad bytes
      {"\xe2\x80", R"("\ufffd\ufffd")"},            // a torn U+2028
      {"é日本\U0001F600", "\"é日本\U0001F600\""},
      {"\u2027\u202a", "\"\u2027\u202a\""},
      {"", R"("")"},
  };
  for (const Case& c : cases) EXPECT_EQ(jsonQuoted(c.in), c.want) << strings::Quote(c.in);
}

// The last byte is the bad one, with nothing behind it, so the plain run before it must be copied
// out in full and the replacement must not depend on a following byte.
TEST(JsonWriter, LongRunsAroundEscapes) {
  const std::string run(1000, 'x');
  EXPECT_EQ(jsonQuoted(run + "<" + run + "\xff"), "\"" + run + "\\u003c" + run + "\\ufffd\"");
}

// Plain bytes are skipped sixteen or eight at a time: every byte that is escaped or checked
// must be found wherever it lies in a block, and a plain byte beside it must not be taken for
// one.
TEST(JsonWriter, EscapesAtEveryPlaceOfALongRun) {
  // Here want is the body without its surrounding quotes; the loop adds those.
  struct Case {
    std::string_view in, want;
  };
  // The cases that come out unchanged lie close to escaped ones: space (0x20) follows the last
  // control byte 0x1f, '!' (0x21) precedes the quote, and '?' (0x3f) follows '>'. A range test
  // that is off by one would show up in them.
  const Case cases[] = {
      {"\"", "\\\""},        {"\\", "\\\\"},   {"<", "\\u003c"},
      {">", "\\u003e"},      {"&", "\\u0026"}, {std::string_view("\x00", 1), "\\u0000"},
      {"\x1f", "\\u001f"},   {"\n", "\\n"},    {"\xff", "\\ufffd"},
      {"\u2028", "\\u2028"}, {"é", "é"},       {" ", " "},
      {"\x7f", "\x7f"},      {"!", "!"},       {"?", "?"},
  };
  for (const Case& c : cases) {
    // Up to 40 bytes: two blocks of sixteen, then the two overlapping words of what is left,
    // for every length of that rest and every place in it.
    for (std::size_t size = 1; size <= 40; ++size) {
      for (std::size_t at = 0; at < size; ++at) {
        // The case counts as one place whatever its byte length. With size 5 and at 2 the text is
        // "aa", the case, then "bb"; with U+2028, which takes three bytes, size 40 makes 42 bytes.
        // Since at is below size, the subtraction cannot wrap.
        const std::string before(at, 'a'), after(size - 1 - at, 'b');
        std::string in = before, want = "\"" + before;
        in.append(c.in).append(after);
        want.append(c.want).append(after).append("\"");
        EXPECT_EQ(jsonQuoted(in), want) << strings::Quote(c.in) << " at " << at << " of " << size;
      }
    }
  }
}

// WriteQuoted may store whole blocks past what it has written so far: in room of exactly
// QuotedSizeBound (a heap block of that size, which the sanitizer guards), the texts that need
// the most of it, and plain text of every length around the block sizes, must still fit.
TEST(JsonWriter, WriteQuotedStaysInsideItsBound) {
  struct Piece {
    std::string_view in, want;
  };
  // NUL and \xff grow the most, from one byte to six. U+2028 goes from three bytes to six, and
  // "a\x01" mixes a plain byte with an escaped one so that escapes fall between copied bytes.
  const Piece pieces[] = {
      {std::string_view("\x00", 1), "\\u0000"},
      {"\xff", "\\ufffd"},
      {"\u2028", "\\u2028"},
      {"a", "a"},
      {"\"", "\\\""},
      {"a\x01", "a\\u0001"},
  };
  for (const Piece& piece : pieces) {
    // Count 0 is the empty text, whose output is just the two quotes.
    for (std::size_t count = 0; count <= 40; ++count) {
      std::string text, want = "\"";
      for (std::size_t i = 0; i < count; ++i) text.append(piece.in), want.append(piece.want);
      want += '"';
      // The bound is worked out from the input's byte length alone, before anything is known about
      // how many escapes it needs.
      const std::size_t bound = QuotedSizeBound(text.size());
      // The bytes are left uninitialised, so a match below can only come from what WriteQuoted
      // stored.
      const auto room = std::make_unique_for_overwrite<char[]>(bound);
      const char* end = WriteQuoted(room.get(), text);
      // This must stop the test before the comparison: with an end past the bound, the view built
      // from it would read outside the block.
      ASSERT_LE(end - room.get(), static_cast<std::ptrdiff_t>(bound));
      EXPECT_EQ(std::string_view(room.get(), end), want) << strings::Quote(text);
    }
  }
}

// One fixed series of calls for both layouts, so the compact and indented tests differ only in the
// Writer's indent. A value follows each key, either through member in one call or through key and
// then a separate value call, and each begin has its matching end.
void writeSample(Writer& w) {
  w.beginObject();
  w.member("name", "a<b");
  w.member("count", std::int64_t{-3});
  w.member("on", true);
  w.key("none");
  w.null();
  w.member("list", std::vector<std::string>{"x", "y"});
  w.member("empty_list", std::vector<std::string>{});
  // The entries are given as b, a, but std::map sorts them, so both expected texts show "a" first.
  w.member("map", std::map<std::string, std::vector<std::string>>{{"b", {"1"}}, {"a", {}}});
  w.key("empty_object");
  w.beginObject();
  w.endObject();
  w.key("nested");
  w.beginArray();
  w.beginObject();
  w.member("k", "v");
  w.endObject();
  // A number straight after a closed object checks that the comma is still written once a nested
  // container has ended.
  w.int64(7);
  w.endArray();
  w.endObject();
}

TEST(JsonWriter, CompactForm) {
  std::string out;
  Writer w(out);
  writeSample(w);
  EXPECT_EQ(
      out, R"({"name":"a\u003cb","count":-3,"on":true,"none":null,"list":["x","y"],)"
           R"("empty_list":[],"map":{"a":[],"b":["1"]},"empty_object":{},"nested":[{"k":"v"},7]})");
}

// Empty containers stay on one line as [] or {}, a space follows each colon, and no newline
// follows the last brace.
TEST(JsonWriter, TwoSpaceIndentedForm) {
  std::string out;
  // The second argument is the number of spaces per level: "k" is three levels deep, so it stands
  // after six spaces.
  Writer w(out, 2);
  writeSample(w);
  EXPECT_EQ(out, R"({
  "name": "a\u003cb",
  "count": -3,
  "on": true,
  "none": null,
  "list": [
    "x",
    "y"
  ],
  "empty_list": [],
  "map": {
    "a": [],
    "b": [
      "1"
    ]
  },
  "empty_object": {},
  "nested": [
    {
      "k": "v"
    },
    7
  ]
})");
}

TEST(JsonWriter, EmptyContainersAtTopLevel) {
  // Indent 0 is the compact form. Neither form may put a newline inside an empty container.
  for (int indent : {0, 2}) {
    std::string object, array;
    Writer wo(object, indent);
    wo.beginObject();
    wo.endObject();
    Writer wa(array, indent);
    wa.beginArray();
    wa.endArray();
    EXPECT_EQ(object, "{}");
    EXPECT_EQ(array, "[]");
  }
}

TEST(JsonWriter, Numbers) {
  struct Case {
    double in;
    std::string_view want;
  };
  // Digits are the shortest that read back as the same double, padded with zeros:
  // 1700000000123456789 becomes 17 digits and then 00. Plain notation holds through 1e20 and down
  // to 0.000001; 1e21 and 1e-7 use an exponent, written without leading zeros. NaN has no JSON
  // number, so it becomes null.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {1e20, "100000000000000000000"},
      {1700000000123456789.0, "1700000000123456800"},  // not the exact ...768
      {-1533153804216532423.0, "-1533153804216532500"},
      {1e21, "1e+21"},
      {123456789e15, "1.23456789e+23"},
      {0.000001, "0.000001"},
      {0.0000001, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {-2.5e-8, "-2.5e-8"},
      {1710000000.123, "1710000000.123"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::nan(""), "null"},
  };
  for (const Case& c : cases) {
    std::string out;
    Writer(out).number(c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
  // int64 must not pass through double: the shortest form of the same value as a double would end
  // in 6000 instead of 5808.
  std::string out;
  Writer(out).int64(std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(out, "-9223372036854775808");
}

TEST(JsonWriter, GenericValueInKeyOrder) {
  // 18446744073709551615 is 2^64-1, too large for a signed 64-bit integer, and must keep all its
  // digits. Keys come out in byte order, so "C" (0x43) precedes "a" (0x61), while array elements
  // keep their own order.
  auto parsed = Parse(R"({"b":[1,2.5,"x",null],"a":{"z":true,"y":{}},"C":18446744073709551615})");
  // The streamed text is evaluated only when the assertion fails, so error() is not called on a
  // successful result.
  ASSERT_TRUE(parsed) << parsed.error().text();
  std::string out;
  Writer(out).value(*parsed);
  EXPECT_EQ(out, R"({"C":18446744073709551615,"a":{"y":{},"z":true},"b":[1,2.5,"x",null]})");
}

// ---- reading ----

TEST(JsonRead, ParseWholeTextOnly) {
  // White space on either side of the value is allowed; a second value is not.
  EXPECT_TRUE(Parse("  {\"a\":1}\n\t "));
  const auto trailing = Parse(R"({"a":1} {"b":2})");
  ASSERT_FALSE(trailing);
  EXPECT_TRUE(trailing.error().is(Errc::Decode));
}

TEST(JsonRead, ParseFirstIgnoresTheRest) {
  const auto first = ParseFirst("{\"a\":1}\n<html>garbage");
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ((*first)["a"], 1);
  // What follows the value is never read, however hostile.
  const std::string hostileRest = "[{\"a\":\"\xff\"}]" + std::string(20000, '[');
  // The \xff lies inside the first value, so it is still mended to U+FFFD, while the 20000 open
  // brackets behind that value, twice the nesting limit, do not count.
  const auto withRest = ParseFirst(hostileRest);
  ASSERT_TRUE(withRest) << withRest.error().text();
  EXPECT_EQ((*withRest)[0]["a"], "\uFFFD");
  EXPECT_TRUE(ParseFirst("\"s\" " + std::string(20000, '{')));
  EXPECT_FALSE(Parse("\"s\" " + std::string(20000, '{')));
  // U+00A0 is not JSON white space, yet a body made only of it gives the same error as an empty
  // one.
  for (std::string_view body : {"", "  \n", "\u00a0"}) {
    const auto empty = ParseFirst(body);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().text(), "unexpected end of JSON input");
    EXPECT_TRUE(empty.error().is(Errc::Decode));
  }
}

// nlohmann's lexer takes a NUL byte for the end of the input, which would let anything follow
// a document. Outside a string it is a syntax error where it stands; inside one it is an
// unescaped control character, as before.
TEST(JsonRead, NulByteIsASyntaxErrorWhereItStands) {
  using namespace std::string_literals;
  struct Case {
    std::string in, error;
  };
  // Offsets count from one and name the offending byte: in "{}\0x" the NUL is the third byte,
  // hence offset 3. The s suffix keeps the NUL in the string, where a plain C string would end at
  // it. "expected end of input" appears where a complete value came first.
  const Case cases[] = {
      {"{}\0x"s,
       "syntax error at offset 3 while parsing value - invalid literal; expected end of "
       "input"},
      {"{\"server_url\":\"https://a\"}\0garbage"s,
       "syntax error at offset 27 while parsing value - invalid literal; expected end of input"},
      {"12\0"s,
       "syntax error at offset 3 while parsing value - invalid literal; expected end of "
       "input"},
      {"\0"s, "syntax error at offset 1 while parsing value - invalid literal"},
      {" \0{}"s, "syntax error at offset 2 while parsing value - invalid literal"},
      {"[1,\0]"s, "syntax error at offset 4 while parsing value - invalid literal"},
      {"tr\0ue"s, "syntax error at offset 3 while parsing value - invalid literal"},
      {"{\"a\"\0:1}"s,
       "syntax error at offset 5 while parsing object separator - invalid literal; expected ':'"},
      {"\"a\0\""s,
       "syntax error at offset 3 while parsing value - invalid string: control character U+0000 "
       "(NUL) must be escaped to \\u0000"},
  };
  for (const Case& c : cases) {
    const auto v = Parse(c.in);
    ASSERT_FALSE(v) << strings::Quote(c.in) << " read as " << v->dump();
    EXPECT_EQ(v.error().text(), c.error) << strings::Quote(c.in);
    EXPECT_TRUE(v.error().is(Errc::Decode));
  }
  // A NUL inside the first value of an answer fails it; one after it is never read.
  const auto inside = ParseFirst("[1,\0]"s);
  ASSERT_FALSE(inside);
  EXPECT_EQ(inside.error().text(),
            "syntax error at offset 4 while parsing value - invalid literal");
  const auto after = ParseFirst("{\"a\":1}\0x"s);
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_EQ((*after)["a"], 1);
  // An escaped NUL is an ordinary character.
  const auto escaped = Parse(R"("a\u0000b")");
  ASSERT_TRUE(escaped) << escaped.error().text();
  // The result has three characters, so the wanted text also needs the s suffix to keep its NUL.
  EXPECT_EQ(escaped->get<std::string>(), "a\0b"s);
}

// The first value of an answer ends with a number or literal as well as with a string or a
// container: nothing after it counts, not even its brackets.
TEST(JsonRead, ParseFirstStopsAfterALeadingScalar) {
  // Each tail holds 10001 open brackets, one more than the limit of 10000, so counting any of them
  // would fail the parse. The last tail also opens a string that never closes and holds a bad
  // byte.
  const std::string tails[] = {std::string(10001, '['), std::string(10001, '{'),
                               "\"\xff" + std::string(10001, '[')};
  // Some of these end with a space and some run straight into the tail's bracket or quote, so a
  // scalar must end at either.
  const std::pair<std::string_view, Value> firsts[] = {
      {"1 ", 1}, {"-2.5e3", -2500.0}, {"true", true}, {"false ", false}, {"null", nullptr}};
  for (const auto& [first, want] : firsts) {
    for (const std::string& tail : tails) {
      const auto v = ParseFirst(std::string(first) + tail);
      ASSERT_TRUE(v) << first << ": " << v.error().text();
      EXPECT_EQ(*v, want) << first;
    }
  }
  // Only a number or literal ends the scan where it starts: after a byte-order mark the first
  // value is still mended (found by fuzzing).
  const auto bom = ParseFirst(
      "\xEF\xBB\xBF{\"\xBE"
      "a\":1}");
  // The bad byte \xBE is in a key, so mending has to work there too. The literal is split after it
  // because a hex escape takes in every hex digit that follows, and "a" is one.
  ASSERT_TRUE(bom) << bom.error().text();
  EXPECT_EQ((*bom)["\uFFFDa"], 1);
  // Split after \xBF for the same reason: the 7 would otherwise join the escape.
  const auto bomScalar = ParseFirst(
      "\xEF\xBB\xBF"
      "7 " +
      std::string(10001, '['));
  ASSERT_TRUE(bomScalar) << bomScalar.error().text();
  EXPECT_EQ(*bomScalar, 7);
  // The whole-text reader still refuses such a tail.
  const auto whole = Parse("1 " + std::string(10001, '['));
  ASSERT_FALSE(whole);
  // "1 " takes two bytes, so the bracket that opens level 10001 is byte 10003. The nesting error
  // is reported rather than the earlier fault of a second value at offset 3.
  EXPECT_EQ(whole.error().text(), "syntax error at offset 10003: nesting deeper than 10000 levels");
}

TEST(JsonRead, InvalidUtf8AndLoneSurrogatesBecomeReplacement) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"\"a\xff\"", "a\uFFFD"},
      {"\"\xc3\"", "\uFFFD"},
      {R"("\ud800")", "\uFFFD"},
      {R"("\udc00x")", "\uFFFDx"},
      {R"("\ud800\ud800\udc00")", "\uFFFD\U00010000"},
      {R"("\ud83d\ude00")", "\U0001F600"},
      {R"("\\ud800")", "\\ud800"},  // an escaped backslash, not an escape
      {"\"é\"", "é"},
  };
  for (const Case& c : cases) {
    const auto v = Parse(c.in);
    ASSERT_TRUE(v) << strings::Quote(c.in) << ": " << v.error().text();
    EXPECT_EQ(v->get<std::string>(), c.want) << strings::Quote(c.in);
  }
  const auto key = Parse("{\"k\xfe\":1}");
  ASSERT_TRUE(key);
  EXPECT_TRUE(key->contains("k\uFFFD"));
}

TEST(JsonRead, DeepNestingIsRefused) {
  // 200000 levels are far past the limit, and the text is balanced, so depth is the only ground
  // for refusing it.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  const auto v = Parse(deep);
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().is(Errc::Decode));
  // Exactly 10000 levels is the deepest nesting that is accepted.
  const std::string allowed = std::string(10000, '[') + std::string(10000, ']');
  EXPECT_TRUE(Parse(allowed));
  // Both ends are overwritten with quotes, leaving 20000 brackets inside the string, twice the
  // limit if they were counted.
  std::string inString(20002, '[');  // brackets inside a string do not nest
  inString.front() = inString.back() = '"';
  EXPECT_TRUE(Parse(inString));
}

TEST(JsonRead, ErrorTextNamesPositionNotInput) {
  // Each input puts the marker near a different kind of failure: a missing comma, a bare word, an
  // unclosed string, a number too large for a double, a control character, a cut-off literal. The
  // error may give a position but must not repeat any of the marker's text.
  const std::string_view inputs[] = {
      R"({"token":"s3cr3t-token-value" "x"})",
      R"({"token": s3cr3tvalue})",
      R"({"token": "s3cr3t)",
      R"({"token": 1e999999, "s3cr3t":1})",
      R"(s3cr3t)",
      "{\"token\": \"s3cr3t\x01\"}",
      R"({"s3cr3t": tru})",
  };
  for (std::string_view in : inputs) {
    const auto v = Parse(in);
    ASSERT_FALSE(v) << in;
    const std::string& text = v.error().text();
    EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
    EXPECT_NE(text.find("offset"), std::string::npos) << text;
    EXPECT_TRUE(v.error().is(Errc::Decode));
  }
  const auto v = Parse(R"({"a" 1})");
  ASSERT_FALSE(v);
  EXPECT_NE(v.error().text().find("expected ':'"), std::string::npos) << v.error().text();
}

TEST(JsonRead, MemberExactFirstThenIgnoringCase) {
  // The long s, U+017F, folds to a plain s, which is how "SERVER" finds "ſerver" below.
  const auto v = Parse(R"({"Name":"folded","name":"exact","ſerver":"long s","other":1})");
  ASSERT_TRUE(v);
  ASSERT_NE(Member(*v, "name"), nullptr);
  EXPECT_EQ(*Member(*v, "name"), "exact");
  EXPECT_EQ(*Member(*v, "Name"), "folded");
  // Both "Name" and "name" match when case is ignored. "Name" comes first in the text and also in
  // byte order, so this does not show which of the two orders decides.
  EXPECT_EQ(*Member(*v, "NAME"), "folded");
  EXPECT_EQ(*Member(*v, "SERVER"), "long s");
  EXPECT_EQ(Member(*v, "missing"), nullptr);
  // Asking something that is not an object for a member gives a null pointer, not an error.
  EXPECT_EQ(Member(Value::array(), "name"), nullptr);
}

TEST(JsonRead, NullAndMissingLeaveFieldsEmpty) {
  const auto v = Parse(R"({"s":null,"i":null,"b":null,"ob":null,"oi":null,"l":null,"m":null})");
  ASSERT_TRUE(v);
  // Each field starts with a value that is not its default, so that "left alone" and "cleared" can
  // be told apart. Null leaves the plain string, integer and bool as they were, but resets the
  // optionals and empties the list and the map.
  std::string s = "kept";
  std::int64_t i = 5;
  bool b = true;
  std::optional<bool> ob = true;
  std::optional<std::int64_t> oi = 1;
  std::vector<std::string> l{"x"};
  std::map<std::string, std::vector<std::string>> m{{"k", {}}};
  EXPECT_TRUE(ReadString(*v, "s", s));
  EXPECT_TRUE(ReadInt64(*v, "i", i));
  EXPECT_TRUE(ReadBool(*v, "b", b));
  EXPECT_TRUE(ReadOptionalBool(*v, "ob", ob));
  EXPECT_TRUE(ReadOptionalInt64(*v, "oi", oi));
  EXPECT_TRUE(ReadStringList(*v, "l", l));
  EXPECT_TRUE(ReadStringListMap(*v, "m", m));
  EXPECT_EQ(s, "kept");
  EXPECT_EQ(i, 5);
  EXPECT_TRUE(b);
  EXPECT_FALSE(ob.has_value());
  EXPECT_FALSE(oi.has_value());
  EXPECT_TRUE(l.empty());
  EXPECT_TRUE(m.empty());
  std::string absent = "kept";
  EXPECT_TRUE(ReadString(*v, "absent", absent));
  EXPECT_EQ(absent, "kept");
  // A default Value is null, and null passes as an object.
  EXPECT_TRUE(ExpectObject(Value(), "config"));
}

TEST(JsonRead, ValuesOfTheRightKind) {
  // The upper-case keys are read below by lower-case names, so the readers must fall back to
  // matching without case. A null list element becomes an empty string, and a null map entry
  // becomes an empty list.
  const auto v = Parse(R"({"S":"x","I":-42,"Max":9223372036854775807,"B":false,"L":["a",null],)"
                       R"("M":{"g":["u"],"h":null}})");
  ASSERT_TRUE(v);
  std::string s;
  std::int64_t i = 0, max = 0;
  // Starts as true so that reading false has to change it.
  bool b = true;
  std::vector<std::string> l;
  std::map<std::string, std::vector<std::string>> m;
  ASSERT_TRUE(ReadString(*v, "s", s));
  ASSERT_TRUE(ReadInt64(*v, "i", i));
  ASSERT_TRUE(ReadInt64(*v, "max", max));
  ASSERT_TRUE(ReadBool(*v, "b", b));
  ASSERT_TRUE(ReadStringList(*v, "l", l));
  ASSERT_TRUE(ReadStringListMap(*v, "m", m));
  EXPECT_EQ(s, "x");
  EXPECT_EQ(i, -42);
  EXPECT_EQ(max, std::numeric_limits<std::int64_t>::max());
  EXPECT_FALSE(b);
  EXPECT_EQ(l, (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(m, (std::map<std::string, std::vector<std::string>>{{"g", {"u"}}, {"h", {}}}));
}

TEST(JsonRead, IntegerFieldRefusesWhatIsNotAnInt64) {
  // 1.0, 1e3 and 1E0 are whole numbers but are written as floating point, and that is enough to
  // refuse them. The two long ones lie one past each end of the int64 range. All of these parse as
  // JSON, so the refusal comes from the field reader.
  const std::string_view numbers[] = {
      "1.0",   "1e3",  "2.5", "9223372036854775808", "-9223372036854775809", "1E0",
      "\"5\"", "true", "[1]"};
  for (std::string_view n : numbers) {
    const auto v = Parse(R"({"interval":)" + std::string(n) + "}");
    ASSERT_TRUE(v) << n;
    std::int64_t out = 7;
    std::optional<std::int64_t> optional;
    const Status s = ReadInt64(*v, "interval", out);
    ASSERT_FALSE(s) << n;
    EXPECT_TRUE(s.error().is(Errc::Decode));
    EXPECT_NE(s.error().text().find("\"interval\""), std::string::npos) << s.error().text();
    EXPECT_NE(s.error().text().find("integer"), std::string::npos) << s.error().text();
    // A failed read must leave the caller's value as it was.
    EXPECT_EQ(out, 7);
    EXPECT_FALSE(ReadOptionalInt64(*v, "interval", optional)) << n;
  }
  const auto min = Parse(R"({"n":-9223372036854775808})");
  std::int64_t out = 0;
  ASSERT_TRUE(ReadInt64(*min, "n", out));
  EXPECT_EQ(out, std::numeric_limits<std::int64_t>::min());
}

TEST(JsonRead, WrongKindsNameTheField) {
  const auto v = Parse(R"({"s":1,"b":"true","l":"x","le":[1],"m":[],"me":{"g":[2]}})");
  ASSERT_TRUE(v);
  std::string s;
  bool b = false;
  std::optional<bool> ob;
  std::vector<std::string> l;
  std::map<std::string, std::vector<std::string>> m;
  // The order must match names below, since the two arrays are compared by index. "le" and "me"
  // have the right outer kind and fail only on an element inside, yet the error must still name
  // the field.
  const Status results[] = {
      ReadString(*v, "s", s),         ReadBool(*v, "b", b),
      ReadOptionalBool(*v, "b", ob),  ReadStringList(*v, "l", l),
      ReadStringList(*v, "le", l),    ReadStringListMap(*v, "m", m),
      ReadStringListMap(*v, "me", m), ExpectObject(Value::array(), "answer"),
  };
  // Field names are looked for with their quotes; "answer" has none because ExpectObject is given
  // a description and not a key.
  const std::string_view names[] = {"\"s\"",  "\"b\"", "\"b\"",  "\"l\"",
                                    "\"le\"", "\"m\"", "\"me\"", "answer"};
  for (std::size_t k = 0; k < std::size(results); ++k) {
    ASSERT_FALSE(results[k]) << names[k];
    EXPECT_TRUE(results[k].error().is(Errc::Decode));
    EXPECT_NE(results[k].error().text().find(names[k]), std::string::npos)
        << results[k].error().text();
  }
}

TEST(JsonRead, RecordLists) {
  struct Item {
    std::string name;
  };
  // The kind is checked first, so an element such as 1 fails here with an error instead of
  // reaching the field read. ReadString then finds "Name" as well as "name".
  auto decode = [](const Value& v, Item& item) -> Status {
    if (Status s = ExpectObject(v, "item"); !s) return s;
    return ReadString(v, "name", item.name);
  };
  const auto v = Parse(R"({"items":[{"Name":"a"},{"name":"b"}],"none":null,"bad":[1]})");
  ASSERT_TRUE(v);
  // none starts with one item so that reading null has to clear it.
  std::vector<Item> items, none{{"x"}}, bad;
  ASSERT_TRUE(ReadList(*v, "items", items, decode));
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1].name, "b");
  ASSERT_TRUE(ReadList(*v, "none", none, decode));
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(ReadList(*v, "bad", bad, decode));
  // DecodeList takes the list value itself, with a name beside it, so an object given in place of
  // an array must be refused.
  EXPECT_FALSE(DecodeList(Value::object(), "users", items, decode));
}

}  // namespace
}  // namespace quillmere::json
