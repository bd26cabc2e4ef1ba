/*
 * Tests the JSON form of LogSource in both directions: `decoded` parses a text and runs
 * DecodeLogSource on it, and `written` turns the result back into text for an exact comparison.
 * The EnabledMember argument decides whether "enabled" is looked at, and the remaining tests pin
 * the errors for values of the wrong kind.
 */
#include "common/log_source.h"

#include <gtest/gtest.h>

#include <string>

namespace quillmere {
namespace {

// For texts that are expected to decode; a refusal is recorded as a test failure. Tests of refused
// input call DecodeLogSource themselves.
LogSource decoded(std::string_view text, EnabledMember enabled) {
  StatusOr<json::Value> value = json::Parse(text);
  EXPECT_TRUE(value) << text;
  LogSource out;
  Status s = DecodeLogSource(*value, "log source", enabled, out);
  EXPECT_TRUE(s) << text << ": " << s.error().text();
  return out;
}

std::string written(const LogSource& source) {
  std::string out;
  json::Writer w(out);
  WriteLogSource(w, source);
  return out;
}

TEST(LogSourceTest, EveryMemberIsReadAndWrittenBack) {
  // Compared byte for byte with the output, so the members must stand in the order the writer uses
  // and without spaces. The empty list under "X" has to survive as well.
  const std::string text =
      R"({"source_id":"s","kind":"file","name":"n","service_unit":"u","file_path":"/p",)"
      R"("parser":"syslog","include_matches":{"K":["a","b"]},"exclude_matches":{"X":[]},)"
      R"("category":"auth","event_type":"file.line","enabled":false})";
  const LogSource source = decoded(text, EnabledMember::Read);
  EXPECT_EQ(source.IncludeMatches, (MatchMap{{"K", {"a", "b"}}}));
  EXPECT_EQ(source.Enabled, std::optional<bool>(false));
  EXPECT_EQ(written(source), text);
}

TEST(LogSourceTest, OnlyKindIsWrittenWhenEmpty) {
  EXPECT_EQ(written(LogSource{}), R"({"kind":""})");
  // A JSON null is accepted and leaves every member at its default.
  EXPECT_EQ(decoded("null", EnabledMember::Read), LogSource{});
}

// A server's source has no "enabled": whatever it sends under that name is not read, so it
// can neither switch the source off nor fail the answer.
TEST(LogSourceTest, IgnoredEnabledIsNeitherReadNorChecked) {
  // "no" is a string where a boolean belongs. Ignored leaves Enabled without a value, while the
  // same text fails under Read below.
  EXPECT_EQ(decoded(R"({"kind":"journal","enabled":"no"})", EnabledMember::Ignored).Enabled,
            std::nullopt);
  StatusOr<json::Value> value = json::Parse(R"({"kind":"journal","enabled":"no"})");
  ASSERT_TRUE(value);
  LogSource out;
  EXPECT_FALSE(DecodeLogSource(*value, "log source", EnabledMember::Read, out));
}

TEST(LogSourceTest, WrongKindsNameWhatWasDecoded) {
  struct Case {
    const char* text;
    const char* what;
    const char* error;
  };
  // The second argument is the caller's own label and appears word for word in the message, so two
  // different labels are tried.
  for (const Case& c : std::initializer_list<Case>{
           {R"("x")", "LogSourceConfig",
            "cannot decode string into LogSourceConfig (expected an object)"},
           {R"([1])", "log source", "cannot decode array into log source (expected an object)"},
       }) {
    StatusOr<json::Value> value = json::Parse(c.text);
    ASSERT_TRUE(value) << c.text;
    LogSource out;
    Status s = DecodeLogSource(*value, c.what, EnabledMember::Read, out);
    ASSERT_FALSE(s) << c.text;
    EXPECT_EQ(s.error().text(), c.error);
    EXPECT_TRUE(s.error().is(Errc::Decode));
  }
  // A wrong kind deeper down, a string where the match list belongs, fails with the same error
  // code as a wrong outer value.
  StatusOr<json::Value> value = json::Parse(R"({"kind":"file","include_matches":{"K":"v"}})");
  ASSERT_TRUE(value);
  LogSource out;
  EXPECT_TRUE(
      DecodeLogSource(*value, "log source", EnabledMember::Read, out).error().is(Errc::Decode));
}

}  // namespace
}  // namespace quillmere
