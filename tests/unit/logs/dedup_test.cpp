#include "logs/dedup.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "logs/event.h"

namespace quillmere::logs {
namespace {

TEST(EventDedupKeyTest, Keys) {
  auto with = [](FieldMap fields, std::string kind = "", std::string name = "", std::string ts = "",
                 std::string message = "") {
    Event e;
    e.Fields = std::move(fields);
    e.SourceKind = std::move(kind);
    e.SourceName = std::move(name);
    e.Timestamp = std::move(ts);
    e.Message = std::move(message);
    return e;
  };
  const struct {
    Event event;
    std::string want;
  } cases[] = {
      {with({{"journal_cursor", " s=1;i=2 "}, {"file_path", "/var/log/x"}, {"file_offset", "1"}}),
       "journal:s=1;i=2"},
      {with({{"file_path", "/var/log/x"}, {"file_inode", ""}, {"file_offset", "120"}}),
       "file:/var/log/x::120"},
      {with({{"file_path", " /var/log/x "}, {"file_inode", " 77 "}, {"file_offset", " 5 "}}),
       "file:/var/log/x:77:5"},
      {with({{"journal_cursor", "  "}, {"file_path", "/var/log/x"}}, "file", "x", "t", "m"),
       "fallback|file|x|t|m"},
      {with({}, "journal", "journal", "2024-01-01T00:00:00Z", "hello"),
       "fallback|journal|journal|2024-01-01T00:00:00Z|hello"},
      {with({}, "journal", "journal", "2024-01-01T00:00:00Z", ""), ""},
      {with({}, "", "journal", "2024-01-01T00:00:00Z", "hello"), ""},
      {with({}, "journal", "", "t", "hello"), ""},
      {with({}, "journal", "j", "", "hello"), ""},
      {with({}, " ", " ", " ", " "), "fallback| | | | "},
  };
  for (const auto& c : cases) EXPECT_EQ(eventDedupKey(c.event), c.want);
}

Event keyed(const std::string& cursor) {
  Event e;
  e.Fields = {{"journal_cursor", cursor}};
  return e;
}

TEST(AppendUniqueEventsTest, StopsAtTheLimit) {
  std::vector<Event> dst = {keyed("a"), keyed("b")};
  SeenKeys seen = {"journal:a", "journal:b"};
  appendUniqueEvents(dst, {keyed("c"), keyed("d"), keyed("e"), keyed("f"), keyed("g")}, seen, 3);
  ASSERT_EQ(dst.size(), 3u);
  EXPECT_EQ(dst[2].Fields.at("journal_cursor"), "c");
  EXPECT_EQ(seen.count("journal:d"), 0u);
}

TEST(AppendUniqueEventsTest, SkippedDuplicatesDoNotCount) {
  std::vector<Event> dst;
  SeenKeys seen = {"journal:a"};
  appendUniqueEvents(dst, {keyed("a"), keyed("b"), keyed("b"), keyed("c")}, seen, 2);
  ASSERT_EQ(dst.size(), 2u);
  EXPECT_EQ(dst[0].Fields.at("journal_cursor"), "b");
  EXPECT_EQ(dst[1].Fields.at("journal_cursor"), "c");
  EXPECT_EQ(seen, (SeenKeys{"journal:a", "journal:b", "journal:c"}));
}

TEST(AppendUniqueEventsTest, EventsWithoutKeyAreAlwaysKept) {
  std::vector<Event> dst;
  SeenKeys seen;
  appendUniqueEvents(dst, {Event{}, Event{}}, seen, 10);
  EXPECT_EQ(dst.size(), 2u);
  EXPECT_TRUE(seen.empty());
  appendUniqueEvents(dst, {Event{}}, seen, 0);
  EXPECT_EQ(dst.size(), 2u);
}

}  // namespace
}  // namespace quillmere::logs
