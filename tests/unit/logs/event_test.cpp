/*
 * Pins down the exact JSON text of an event and of a list of events, and the behaviour of the
 * sorted map that holds an event's extra fields. The map is tested by itself first, since its
 * order decides the order inside `fields`. The JSON tests then build events, encode them and
 * compare whole strings, so a change in member order, in which empty members are left out, or in
 * escaping shows up as a difference.
 */
#include "logs/event.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "logs/instant.h"

// GCC 12 at -O3 reports overlaps that cannot happen (-Wrestrict) when a one-character literal
// is assigned to a fresh member string of an event, depending on how much it inlines.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wrestrict"
#endif

namespace quillmere::logs {
namespace {

// The result is taken straight after writeJson with no flush, so this relies on the writer
// appending directly to `out`.
std::string encode(const Event& event) {
  std::string out;
  json::Writer w(out);
  event.writeJson(w);
  return out;
}

// Each member has its own non-empty value, so none is left out of the JSON and two swapped members
// would show. Fields are listed out of byte order: "Zeta" is last here but comes first in the
// output, as capitals sort before small letters.
Event fullEvent() {
  Event e;
  e.Timestamp = "2024-05-06T07:08:09.25Z";
  e.Category = "access";
  e.EventType = "ssh.login.success";
  e.SourceKind = "service";
  e.SourceName = "sshd";
  e.Unit = "sshd.service";
  e.Priority = "6";
  e.Hostname = "web1";
  e.Username = "alice";
  e.Principal = "alice@example";
  e.SourceIP = "203.0.113.5";
  e.SessionID = "42";
  e.Message = "sshd[812]: Accepted publickey for alice";
  e.Raw = "Accepted  publickey for alice";
  e.Fields = {{"pid", "812"}, {"boot_id", "b1"}, {"journal_cursor", "s=1"}, {"Zeta", "z"}};
  return e;
}

// Bytes compare as unsigned: "Z" (0x5a), "_" (0x5f), "z" (0x7a), then 0xff, which a signed
// comparison would put before the letters. The empty key sorts first, and a key that is a prefix
// of another, such as "file", comes before it.
TEST(FieldMapTest, KeepsEachKeyOnceInByteOrder) {
  const struct {
    std::vector<std::pair<std::string, std::string>> added;  // by emplace, in this order
    std::vector<std::pair<std::string, std::string>> want;
  } cases[] = {
      {{}, {}},
      {{{"b", "1"}, {"a", "2"}, {"c", "3"}}, {{"a", "2"}, {"b", "1"}, {"c", "3"}}},
      {{{"a", "1"}, {"a", "2"}}, {{"a", "1"}}},  // the first value stays
      {{{"z", ""}, {"Z", ""}, {"_", ""}, {"\xff", ""}, {"", "e"}},
       {{"", "e"}, {"Z", ""}, {"_", ""}, {"z", ""}, {"\xff", ""}}},
      {{{"file_path", "p"}, {"file_inode", "1"}, {"file_offset", "0"}, {"file", "x"}},
       {{"file", "x"}, {"file_inode", "1"}, {"file_offset", "0"}, {"file_path", "p"}}},
  };
  for (const auto& c : cases) {
    FieldMap fields;
    for (const auto& [key, value] : c.added) fields.emplace(key, value);
    // The parentheses matter: they copy the range into a vector of pairs, while braces would make
    // a vector of two iterators.
    EXPECT_EQ(std::vector(fields.begin(), fields.end()), c.want);
    for (const auto& [key, value] : c.want) {
      // Fatal, because at() throws for a missing key and would end the test without naming it.
      ASSERT_NE(fields.find(key), fields.end()) << key;
      EXPECT_EQ(fields.at(key), value);
      EXPECT_EQ(fields.count(key), 1U);
    }
    EXPECT_EQ(fields.find("missing"), fields.end());
    EXPECT_EQ(fields.count("missing"), 0U);
  }
}

// emplace and the initializer list keep the value already there, while insert_or_assign replaces
// it; the bool tells in both whether the key was new.
TEST(FieldMapTest, ReplacingAndDefaulting) {
  FieldMap fields{{"b", "first"}, {"a", "x"}, {"b", "second"}};
  EXPECT_EQ(fields, (FieldMap{{"a", "x"}, {"b", "first"}}));
  EXPECT_FALSE(fields.emplace("a", "y").second);
  EXPECT_EQ(fields.at("a"), "x");
  EXPECT_FALSE(fields.insert_or_assign("a", "y").second);
  EXPECT_TRUE(fields.insert_or_assign(std::string("c"), std::string_view("z")).second);
  // The missing key is first created with an empty value, then appended to, which leaves "w".
  fields["d"] += "w";
  EXPECT_EQ(fields, (FieldMap{{"a", "y"}, {"b", "first"}, {"c", "z"}, {"d", "w"}}));
  EXPECT_THROW(static_cast<void>(fields.at("e")), std::out_of_range);
  fields = {};
  EXPECT_TRUE(fields.empty());
}

TEST(EventJsonTest, EveryMemberInFieldOrderWithSortedFields) {
  EXPECT_EQ(encode(fullEvent()),
            R"({"timestamp":"2024-05-06T07:08:09.25Z","category":"access",)"
            R"("event_type":"ssh.login.success","source_kind":"service","source_name":"sshd",)"
            R"("unit":"sshd.service","priority":"6","hostname":"web1","username":"alice",)"
            R"("principal":"alice@example","source_ip":"203.0.113.5","session_id":"42",)"
            R"("message":"sshd[812]: Accepted publickey for alice",)"
            R"("raw":"Accepted  publickey for alice",)"
            R"("fields":{"Zeta":"z","boot_id":"b1","journal_cursor":"s=1","pid":"812"}})");
}

// timestamp, category and event_type are written even when empty; other empty members, `fields`
// included, are left out. Message is set before Hostname below, yet hostname is written first, so
// the order does not depend on assignment.
TEST(EventJsonTest, EmptyEventKeepsOnlyTheThreeAlwaysWrittenMembers) {
  EXPECT_EQ(encode(Event{}), R"({"timestamp":"","category":"","event_type":""})");
  Event e;
  e.Message = "m";
  e.Hostname = "h";
  EXPECT_EQ(encode(e),
            R"({"timestamp":"","category":"","event_type":"","hostname":"h","message":"m"})");
}

TEST(EventJsonTest, EscapesAndInvalidUTF8) {
  Event e;
  // The spaces after \x01, \xff and \xa9 end those hex escapes; without the one after \xff, the
  // letters "caf" would be read as more hex digits. The lone 0xff becomes U+FFFD, the valid
  // two-byte é stays as it is, and U+2028 is escaped although it is valid UTF-8.
  e.Message = "a<b>&\"c\"\\\n\t\x01 \xff caf\xc3\xa9 \xe2\x80\xa8";
  e.Fields = {{"k\xfe", "v\x80"}};
  EXPECT_EQ(encode(e), R"({"timestamp":"","category":"","event_type":"",)"
                       R"("message":"a\u003cb\u003e\u0026\"c\"\\\n\t\u0001 \ufffd café \u2028",)"
                       R"("fields":{"k\ufffd":"v\ufffd"}})");
}

TEST(EventJsonTest, BatchIsAnArrayInListOrder) {
  EXPECT_EQ(EncodeEvents({}), "[]");
  Event a;
  a.Message = "first";
  Event b;
  b.Message = "second";
  const std::vector<Event> events = {a, b};
  EXPECT_EQ(EncodeEvents(events),
            R"([{"timestamp":"","category":"","event_type":"","message":"first"},)"
            R"({"timestamp":"","category":"","event_type":"","message":"second"}])");
  // AppendEvents must leave what the string already holds in place and add the array after it.
  std::string out = "prefix";
  AppendEvents(out, events);
  EXPECT_EQ(out, "prefix" + EncodeEvents(events));
}

TEST(NewEventTest, OnlyTheTimestampIsSet) {
  // 1715000000 is 12:53:20 UTC, so one second less plus 250,000,000 ns gives 12:53:19.25, with the
  // trailing zeros of the fraction dropped.
  const Event e = NewEvent(TimeFromUnix(1715000000 - 1, 250'000'000).value());
  EXPECT_EQ(e.Timestamp, "2024-05-06T12:53:19.25Z");
  EXPECT_EQ(encode(e), R"({"timestamp":"2024-05-06T12:53:19.25Z","category":"","event_type":""})");
}

}  // namespace
}  // namespace quillmere::logs
