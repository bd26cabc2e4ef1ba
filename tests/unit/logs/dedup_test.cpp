#include "logs/collect/dedup.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "decoded_events.h"
#include "logs/batch.h"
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

EventBatch batchOf(std::initializer_list<Event> events) {
  EventBatch batch;
  for (const Event& e : events) batch.add(e);
  return batch;
}

TEST(AppendUniqueEventsTest, StopsAtTheLimit) {
  EventBatch dst = batchOf({keyed("a"), keyed("b")});
  SeenKeys seen = {"journal:a", "journal:b"};
  appendUniqueEvents(dst, batchOf({keyed("c"), keyed("d"), keyed("e"), keyed("f"), keyed("g")}),
                     seen, 3);
  ASSERT_EQ(dst.size(), 3u);
  EXPECT_EQ(decoded(dst)[2].Fields.at("journal_cursor"), "c");
  EXPECT_EQ(dst.key(2), "journal:c");
  EXPECT_EQ(seen.count("journal:d"), 0u);
}

TEST(AppendUniqueEventsTest, SkippedDuplicatesDoNotCount) {
  EventBatch dst;
  SeenKeys seen = {"journal:a"};
  appendUniqueEvents(dst, batchOf({keyed("a"), keyed("b"), keyed("b"), keyed("c")}), seen, 2);
  ASSERT_EQ(dst.size(), 2u);
  EXPECT_EQ(decoded(dst)[0].Fields.at("journal_cursor"), "b");
  EXPECT_EQ(decoded(dst)[1].Fields.at("journal_cursor"), "c");
  EXPECT_EQ(seen, (SeenKeys{"journal:a", "journal:b", "journal:c"}));
}

TEST(AppendUniqueEventsTest, EventsWithoutKeyAreAlwaysKept) {
  EventBatch dst;
  SeenKeys seen;
  appendUniqueEvents(dst, batchOf({Event{}, Event{}}), seen, 10);
  EXPECT_EQ(dst.size(), 2u);
  EXPECT_TRUE(seen.empty());
  appendUniqueEvents(dst, batchOf({Event{}}), seen, 0);
  EXPECT_EQ(dst.size(), 2u);
}

// The first batch of a pass is taken whole, and its keys count for the batches after it; one
// whose events repeat a key is still cut down to the first of them.
TEST(AppendUniqueEventsTest, FirstBatchTakenWholeClaimsItsKeys) {
  EventBatch dst;
  SeenKeys seen;
  appendUniqueEvents(dst, batchOf({keyed("a"), keyed("b")}), seen, 10);
  ASSERT_EQ(dst.size(), 2u);
  EXPECT_EQ(seen, (SeenKeys{"journal:a", "journal:b"}));
  appendUniqueEvents(dst, batchOf({keyed("b"), keyed("c")}), seen, 10);
  ASSERT_EQ(dst.size(), 3u);
  EXPECT_EQ(decoded(dst)[2].Fields.at("journal_cursor"), "c");

  EventBatch repeated;
  SeenKeys fresh;
  appendUniqueEvents(repeated, batchOf({keyed("x"), keyed("y"), keyed("x"), keyed("z")}), fresh,
                     10);
  ASSERT_EQ(repeated.size(), 3u);
  EXPECT_EQ(decoded(repeated)[2].Fields.at("journal_cursor"), "z");
  EXPECT_EQ(fresh, (SeenKeys{"journal:x", "journal:y", "journal:z"}));

  EventBatch cut;
  SeenKeys none;
  appendUniqueEvents(cut, batchOf({keyed("p"), keyed("q"), keyed("r")}), none, 2);
  EXPECT_EQ(cut.size(), 2u);
  EXPECT_EQ(none, (SeenKeys{"journal:p", "journal:q"}));
}

// The batch is the body as it is sent: the events' objects in one array, as the events would
// be encoded on their own.
TEST(EventBatchTest, IsTheArrayOfItsEvents) {
  const std::vector<Event> events = {keyed("a"), NewEvent(Time{}), keyed("<\"\\>")};
  EventBatch batch;
  for (const Event& e : events) batch.add(e);
  for (std::size_t i = 0; i < events.size(); ++i) {
    std::string alone(1, '[');
    alone.append(batch.eventJson(i)).push_back(']');
    EXPECT_EQ(alone, EncodeEvents(std::span(events).subspan(i, 1)));
    EXPECT_EQ(batch.key(i), eventDedupKey(events[i]));
  }
  EXPECT_EQ(std::move(batch).take(), EncodeEvents(events));
  EXPECT_EQ(std::move(batch).take(), "[]");  // taken: empty again
  EXPECT_EQ(EventBatch().take(), EncodeEvents({}));

  EventBatch keyless(DedupKeys::Dropped);
  keyless.add(events[0]);
  EXPECT_EQ(keyless.key(0), "");
  EXPECT_FALSE(keyless.keepsKeys());
}

// Reversed in place: the events of every size (an empty key among them), their keys with them,
// and the array they make; with no event or one, nothing changes.
TEST(EventBatchTest, ReversedListsItsEventsTheOtherWayRound) {
  Event plain = NewEvent(Time{});
  plain.Message = "a longer message than the others have";
  const std::vector<std::vector<Event>> lists = {
      {},
      {keyed("only")},
      {keyed("a"), keyed("bb")},
      {keyed("a"), plain, keyed("<\"\\>"), keyed("")},
  };
  for (const std::vector<Event>& events : lists) {
    for (DedupKeys keys : {DedupKeys::Kept, DedupKeys::Dropped}) {
      EventBatch batch(keys);
      for (const Event& e : events) batch.add(e);
      batch.reverse();
      const std::vector<Event> reversed(events.rbegin(), events.rend());
      ASSERT_EQ(batch.size(), reversed.size());
      for (std::size_t i = 0; i < reversed.size(); ++i) {
        std::string alone(1, '[');
        alone.append(batch.eventJson(i)).push_back(']');
        EXPECT_EQ(alone, EncodeEvents(std::span(reversed).subspan(i, 1)));
        EXPECT_EQ(batch.key(i), keys == DedupKeys::Kept ? eventDedupKey(reversed[i]) : "");
      }
      EXPECT_EQ(std::move(batch).take(), EncodeEvents(reversed));
    }
  }
}

// An event is written into room for six bytes a byte of its text. Where that room is more than
// the reserve has left but what is written fits, the batch is not moved (a batch that moves is
// copied whole, and holds twice its size while it is); the events are the same either way.
TEST(EventBatchTest, AnEventThatFitsItsReserveDoesNotMoveTheBatch) {
  const auto writeText = [](EventBatch& batch, std::string_view text) {
    batch.writeEvent([&](auto& out) {
      out.raw("{\"message\":");
      out.quoted(text);
      out.raw("}");
    });
    batch.endEvent({});
  };
  const std::string line(1000, 'x');
  EventBatch batch(DedupKeys::Dropped);
  batch.reserve(2, 3000);
  writeText(batch, "first");
  const char* const first = batch.eventJson(0).data();
  writeText(batch, line);  // room of 6 000 bytes, 1 014 written
  EXPECT_EQ(batch.eventJson(0).data(), first);
  EXPECT_EQ(std::move(batch).take(), "[{\"message\":\"first\"},{\"message\":\"" + line + "\"}]");

  EventBatch small(DedupKeys::Dropped);  // one that has to grow still holds every event
  for (int i = 0; i < 3; ++i) writeText(small, std::string(1000, '<'));
  std::string escaped;
  for (int i = 0; i < 1000; ++i) escaped.append("\\u003c");
  EXPECT_EQ(small.eventJson(2), "{\"message\":\"" + escaped + "\"}");
}

}  // namespace
}  // namespace quillmere::logs
