#include "logs/batch.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "logs/collect/dedup.h"
#include "logs/shared/text.h"

namespace quillmere::logs {
namespace {

// An event whose object is {"m":"<text>"}: 8 bytes around its text; a `plain` text is written
// as one known to need no escape, which makes the event's room exact.
bool writeText(EventBatch& batch, std::string_view text, bool first = false, bool plain = false) {
  const auto write = [&](auto& out) {
    out.raw("{\"m\":");
    if (plain) {
      out.plainQuoted(text);
    } else {
      out.quoted(text);
    }
    out.raw("}");
  };
  if (!(first ? batch.writeEventFirst(write) : batch.writeEvent(write))) return false;
  batch.endEvent(text);
  return true;
}

std::string object(std::string_view text) {
  std::string out = "{\"m\":\"";
  out.append(text).append("\"}");
  return out;
}

std::string arrayOf(const std::vector<std::string>& objects) {
  std::string out = "[";
  for (const std::string& o : objects) out.append(out.size() > 1 ? "," : "").append(o);
  return out + "]";
}

// The budget counts the whole array, brackets and commas included; the first event of a pass
// is taken whatever its size, every later one only when it fits.
TEST(EventBatchBudgetTest, AnEventThatWouldPassTheBudgetIsRefused) {
  const struct {
    std::size_t budget;
    std::size_t used;  // by the sources before this one
    std::vector<std::string> texts;
    std::size_t admitted;
  } cases[] = {
      // [{"m":"aa"}] is 12 bytes, each further event 11 more (comma included).
      {12, 0, {"aa", "bb"}, 1},
      {22, 0, {"aa", "bb"}, 1},
      {23, 0, {"aa", "bb", "cc"}, 2},
      {34, 0, {"aa", "bb", "cc"}, 3},
      {5, 0, {"a very long first event", "bb"}, 1},  // alone over the budget: still sent
      {23, 11, {"aa", "bb"}, 1},                     // 11 bytes taken before: one fits
      {21, 11, {"aa"}, 0},                           // none fits after others: none taken
      {kUnboundedBatchBytes, 0, {"aa", "bb", "cc"}, 3},
  };
  for (const auto& c : cases) {
    for (const bool first : {false, true}) {
      EventBatch batch(DedupKeys::Kept, c.budget, nullptr, c.used);
      std::size_t admitted = 0;
      for (const std::string& text : c.texts) {
        if (!writeText(batch, text, first)) break;
        ++admitted;
      }
      EXPECT_EQ(admitted, c.admitted) << "budget " << c.budget << ", used " << c.used;
      EXPECT_EQ(batch.size(), c.admitted);
      EXPECT_EQ(batch.full(), c.admitted < c.texts.size()) << "budget " << c.budget;
      if (c.admitted > 1) {
        EXPECT_LE(batch.bytes() + c.used, c.budget);
      }
      EXPECT_EQ(batch.json().size(), batch.bytes());
    }
  }
}

// Events placed first come out in the opposite order of their writing: a file pass reads its
// lines oldest first and sends them newest first. Either way the array and each event's
// object and key are what they would be on their own.
TEST(EventBatchTest, EventsPlacedFirstAndLastFormOneArray) {
  EventBatch batch(DedupKeys::Kept, 1 << 20);
  ASSERT_TRUE(writeText(batch, "b", true));
  ASSERT_TRUE(writeText(batch, "c", true));
  ASSERT_TRUE(writeText(batch, "a"));
  ASSERT_TRUE(writeText(batch, "<d>", true));
  const std::vector<std::string> order = {"<d>", "c", "b", "a"};
  ASSERT_EQ(batch.size(), order.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(batch.key(i), order[i]);
    if (order[i] != "<d>") {
      EXPECT_EQ(batch.eventJson(i), object(order[i]));
    }
  }
  EXPECT_EQ(batch.eventJson(0), "{\"m\":\"\\u003cd\\u003e\"}");
  const std::string array =
      arrayOf({"{\"m\":\"\\u003cd\\u003e\"}", object("c"), object("b"), object("a")});
  EXPECT_EQ(batch.json(), array);
  EXPECT_EQ(std::move(batch).take(), array);
  EXPECT_EQ(EventBatch().json(), "[]");
}

// A batch that outgrows its block in either direction is moved whole and keeps every event.
TEST(EventBatchTest, GrowingInEitherDirectionKeepsEveryEvent) {
  EventBatch batch(DedupKeys::Dropped);
  std::vector<std::string> want;
  for (int i = 0; i < 200; ++i) {
    const std::string text(static_cast<std::size_t>(i * 7 % 300), static_cast<char>('a' + i % 26));
    if (i % 3 == 0) {
      ASSERT_TRUE(writeText(batch, text));
      want.push_back(object(text));
    } else {
      ASSERT_TRUE(writeText(batch, text, true));
      want.insert(want.begin(), object(text));
    }
  }
  ASSERT_EQ(batch.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(batch.eventJson(i), want[i]) << i;
  EXPECT_EQ(batch.json(), arrayOf(want));
}

// The block of a finished batch serves the next one, so that a busy host's batches stop
// faulting in fresh pages; a block beyond what the memory keeps goes back to the system.
TEST(BatchMemoryTest, AFinishedBatchsBlockServesTheNext) {
  BatchMemory memory(4096);
  const char* first = nullptr;
  {
    EventBatch batch(DedupKeys::Dropped, 4096, &memory);
    ASSERT_TRUE(writeText(batch, "one"));
    first = batch.json().data();
  }
  EXPECT_EQ(memory.keptBytes(), 4096U);
  {
    EventBatch batch(DedupKeys::Dropped, 4096, &memory);
    ASSERT_TRUE(writeText(batch, "two", true));
    ASSERT_TRUE(writeText(batch, "three", true));
    EXPECT_EQ(batch.json(), arrayOf({object("three"), object("two")}));
    // The same block, its events now at the end the batch grows from.
    EXPECT_GE(batch.json().data(), first);
    EXPECT_LT(batch.json().data(), first + 4096);
    EXPECT_EQ(memory.keptBytes(), 0U);  // in use
  }
  EXPECT_EQ(memory.keptBytes(), 4096U);
  {
    // A batch that asks for more room than its budget gets its budget, and gives it back.
    EventBatch batch(DedupKeys::Dropped, 4096, &memory);
    batch.reserve(100, 1 << 20);
    ASSERT_TRUE(writeText(batch, "four"));
    EXPECT_GE(batch.json().data(), first);  // the kept block, not a fresh one
    EXPECT_LT(batch.json().data(), first + 4096);
  }
  EXPECT_EQ(memory.keptBytes(), 4096U);
  {
    // A first event larger than the budget takes a larger block, which is not kept.
    EventBatch batch(DedupKeys::Dropped, 4096, &memory);
    ASSERT_TRUE(writeText(batch, std::string(10000, 'x')));
  }
  EXPECT_EQ(memory.keptBytes(), 4096U);
}

// An event whose values are all plain is measured exactly and written where it goes: the budget
// admits and refuses it to the byte as it does an event written aside, at either end.
TEST(EventBatchTest, APlainEventMeetsTheBudgetToTheByteAtEitherEnd) {
  const std::string two = arrayOf({object("alpha"), object("beta")});
  for (const bool first : {false, true}) {
    for (const bool plain : {true, false}) {
      SCOPED_TRACE(testing::Message() << "first " << first << ", plain " << plain);
      for (const std::size_t budget : {two.size(), two.size() - 1}) {
        BatchMemory memory(budget);
        EventBatch batch(DedupKeys::Kept, budget, &memory);
        const auto add = [&](std::string_view text) {
          return writeText(batch, text, first, plain);
        };
        ASSERT_TRUE(add(first ? "beta" : "alpha"));
        const bool fits = budget == two.size();
        EXPECT_EQ(add(first ? "alpha" : "beta"), fits);
        EXPECT_EQ(batch.full(), !fits);
        EXPECT_EQ(batch.json(), fits ? two : arrayOf({object(first ? "beta" : "alpha")}));
        if (fits) {
          EXPECT_EQ(batch.key(0), "alpha");
          EXPECT_EQ(batch.key(1), "beta");
        }
      }
    }
  }
}

// Whether the kernel holds a page under each 4 KiB of [at, at + bytes) of `block`.
std::vector<bool> resident(const BatchMemory::Block& block, std::size_t at, std::size_t bytes) {
  constexpr std::size_t kPage = 4096;
  char* const start = block.data.get() + at;
  const std::size_t misaligned = reinterpret_cast<std::uintptr_t>(start) % kPage;
  std::vector<unsigned char> pages((bytes + misaligned + kPage - 1) / kPage);
  EXPECT_EQ(::mincore(start - misaligned, bytes + misaligned, pages.data()), 0);
  std::vector<bool> out;
  for (unsigned char page : pages) out.push_back((page & 1) != 0);
  return out;
}

// A block's pages are asked for in steps ahead of the batch, from the end it grows from: about
// half of what that end holds, at least 64 KiB and at most 2 MiB; nothing in the middle.
TEST(BatchMemoryTest, PagesAreAskedForInStepsFromTheEndABatchGrowsFrom) {
  constexpr std::size_t kBlock = std::size_t{16} << 20;
  constexpr std::size_t k64K = std::size_t{64} << 10;
  BatchMemory::Block block = BatchMemory::Fresh(kBlock);
  const struct {
    std::size_t from, to;
    std::size_t wantTo, wantFrom;
  } steps[] = {
      {1, 100, k64K, kBlock},                                     // the first step from the start
      {50, k64K + 10, k64K + k64K, kBlock},                       // the next, 64 KiB on
      {kBlock - 100, kBlock, k64K + k64K, kBlock - k64K},         // the first from the end
      {kBlock / 2, kBlock / 2 + 10, k64K + k64K, kBlock - k64K},  // the middle: nothing
      {10, 20, k64K + k64K, kBlock - k64K},                       // within what is asked for
      {k64K + k64K - 5, (std::size_t{4} << 20), std::size_t{4} << 20, kBlock - k64K},
      {(std::size_t{4} << 20) - 1, (std::size_t{4} << 20) + 1, std::size_t{6} << 20,
       kBlock - k64K},  // half of 4 MiB is more than the most a step takes: 2 MiB
  };
  for (const auto& s : steps) {
    block.back(s.from, s.to);
    EXPECT_EQ(block.backedTo, s.wantTo) << s.from << ".." << s.to;
    EXPECT_EQ(block.backedFrom, s.wantFrom) << s.from << ".." << s.to;
  }
  // The kernel holds the whole pages of what was asked for (the parts of a page at its ends
  // are left to faults), and nothing of the middle.
  constexpr std::size_t kPage = 4096;
  for (const bool page : resident(block, kPage, block.backedTo - 2 * kPage)) EXPECT_TRUE(page);
  for (const bool page :
       resident(block, block.backedFrom + kPage, kBlock - block.backedFrom - 2 * kPage)) {
    EXPECT_TRUE(page);
  }
  for (const bool page : resident(block, std::size_t{8} << 20, std::size_t{4} << 20)) {
    EXPECT_FALSE(page);
  }
  // A block smaller than a page holds no whole page: nothing is asked for around it.
  BatchMemory::Block small = BatchMemory::Fresh(100);
  small.back(1, 50);
  EXPECT_EQ(small.backedTo, 100U);
  small.back(60, 100);
  EXPECT_EQ(small.backedFrom, 0U);  // the end's first step reaches the start
}

// The bounds of a source that follows others in a pass: their events, joined after a comma.
TEST(EventBoundsTest, TheNextSourceGetsWhatTheOthersLeft) {
  const EventBounds pass{.eventBytes = 10, .batchBytes = 100, .usedBytes = 0, .memory = nullptr};
  EventBatch before(DedupKeys::Kept, pass.batchBytes);
  EXPECT_EQ(pass.after(before).usedBytes, 0U);  // nothing before it: the first of the pass
  ASSERT_TRUE(writeText(before, "aa"));         // [{"m":"aa"}]: 12 bytes
  EventBounds next = pass.after(before);
  EXPECT_EQ(next.usedBytes, 11U);
  EXPECT_EQ(next.eventBytes, 10U);
  EventBatch batch(DedupKeys::Kept, next);
  for (char c = 'a'; writeText(batch, std::string(2, c)); ++c) {
  }
  SeenKeys seen;
  appendUniqueEvents(before, std::move(batch), seen, 1000);
  EXPECT_LE(before.bytes(), pass.batchBytes);
  EXPECT_GT(before.bytes() + 11, pass.batchBytes);  // and no further event would have fitted
}

TEST(CutLengthTest, NeverSplitsACharacter) {
  const struct {
    std::string text;
    std::size_t max;
    std::size_t want;
  } cases[] = {
      {"abcdef", 4, 4},
      {"abc", 4, 3},
      {"ab\xc3\xa9", 3, 2},     // é split after its first byte
      {"ab\xc3\xa9", 4, 4},     // é whole
      {"a\xe2\x82\xac", 2, 1},  // € after one of three bytes
      {"a\xe2\x82\xac", 3, 1},  // and after two
      {"a\xe2\x82\xac"
       "b",
       4, 4},                       // whole
      {"a\xf0\x9f\x98\x80", 4, 1},  // an emoji after three of four bytes
      {"a\xf0\x9f\x98\x80", 5, 5},
      {"ab\xff\xfe\xfd", 3, 3},      // invalid bytes are characters of their own
      {"ab\x80\x80\x80\x80", 4, 4},  // so are stray continuation bytes
      {"ab\xe2\x82"
       "c",
       3, 3},                              // an incomplete sequence is invalid bytes
      {"\xef\xbf\xbd\xef\xbf\xbd", 4, 3},  // a real U+FFFD is one character
      {"\xc3\xa9", 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cutLength(c.text, c.max), c.want) << "max " << c.max << " of " << c.text.size();
    EXPECT_EQ(cutText(c.text, c.max), c.text.substr(0, c.want));
  }
}

}  // namespace
}  // namespace quillmere::logs
