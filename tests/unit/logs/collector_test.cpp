/*
 * Runs whole collection passes against an in-memory journal and real files in a temporary
 * directory, and checks the events, the stored positions, the error and the "full" flag that come
 * back. A test fills the shared journal data, may set a failure or a hook in it, then calls the
 * fixture's collect(), which opens fake journal handles through the collector's openJournal hook.
 * Those handles share the entries and hooks but keep their own matches and place. State from one
 * result is fed into the next call wherever a test needs to go on from an earlier pass.
 */
#include "logs/collector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/strings.h"
#include "decoded_events.h"
#include "logs/collect/sources.h"
#include "logs/event.h"
#include "logs/journal.h"
#include "logs/source_config.h"
#include "logs/store.h"

namespace quillmere::logs {
namespace {

namespace fs = std::filesystem;

// The same id that SetUp writes to the boot_id file in dashed form. Entries built with it belong
// to the running boot, those with kOtherBootID to another one.
constexpr const char* kBootID = "c6613c60ae934b0ab39f05aa0a2c4592";
constexpr const char* kOtherBootID = "0123456789abcdef0123456789abcdef";

// A journal held in memory, oldest entry first, with what each opened handle was asked.
struct FakeJournalData {
  // Must stay in rising order of the number in the cursor: seekCursor takes the first entry at or
  // above the wanted number, and the walks treat a higher index as newer.
  std::vector<JournalEntry> entries;
  // One list per open, in order of opening, so its size is also the number of opens. A handle adds
  // its matches to the last list, which is right only while handles are set up one after the
  // other.
  std::vector<std::vector<std::string>> matchesPerOpen;
  // Fails the nth open (1-based) with this error.
  int failOpenAt = 0;
  // Fails a step back once this many entries were read by one handle.
  int failStepAfter = -1;
  // Called after each entry read, with the handle's count of entries read.
  std::function<void(int)> onRead;
  // Called when a handle reaches the oldest entry.
  std::function<void()> onEnd;
};

// Matches as the library applies them: different names must all hold, values of one name
// are alternatives; the comparison is exact.
class FakeJournal final : public JournalReader {
 public:
  explicit FakeJournal(FakeJournalData& data) : data_(data) {}

  Status addMatch(std::string_view match) override {
    data_.matchesPerOpen.back().emplace_back(match);
    auto eq = match.find('=');
    matches_[std::string(match.substr(0, eq))].emplace_back(match.substr(eq + 1));
    return {};
  }
  // Places the handle one past the newest entry. previous() steps down before it looks, so the
  // first step back lands on the newest visible entry.
  Status seekTail() override {
    pos_ = data_.entries.size();
    return {};
  }
  // The failure is checked before the step and counts entries read, not steps taken: with
  // failStepAfter at 4, four entries are read and the step towards the fifth fails.
  StatusOr<bool> previous() override {
    if (data_.failStepAfter >= 0 && read_ >= data_.failStepAfter) {
      return Fail("failed to iterate journal: Bad message");
    }
    while (pos_ > 0) {
      --pos_;
      if (visible(data_.entries[pos_])) return true;
    }
    if (data_.onEnd) data_.onEnd();
    return false;
  }
  // Cursors are "s=abc;i=<n>": the walk goes on at the first entry from n on, whether the
  // journal still holds n or not, as the library seeks by a cursor's place.
  Status seekCursor(const std::string& cursor) override {
    // The fixed part of the cursors that entry() builds; the two must change together.
    constexpr std::string_view kPrefix = "s=abc;i=";
    int seq = 0;
    const char* digits = cursor.data() + kPrefix.size();
    const char* end = cursor.data() + cursor.size();
    // The prefix is tested first, so the digits are parsed only in a cursor long enough to have
    // them. Another prefix, or anything left behind the number, such as the newline in
    // "s=abc;i=7\n", gives EINVAL.
    if (!cursor.starts_with(kPrefix) || std::from_chars(digits, end, seq).ptr != end) {
      return Fail(Error::FromErrno(EINVAL, "failed to seek to cursor"));
    }
    // When every entry is older than the wanted number this is the end of the list, and the
    // following next() finds nothing.
    pos_ = static_cast<std::size_t>(
        std::find_if(data_.entries.begin(), data_.entries.end(),
                     [&](const JournalEntry& e) { return seqOf(e) >= seq; }) -
        data_.entries.begin());
    landOnPos_ = true;
    return {};
  }
  // After a seek to 7 in a journal of 0 to 9, the first call returns entry 7 itself and the second
  // entry 8. The flag makes that difference, and it is cleared even when the entry sought is not
  // visible and the walk moves on to a later one.
  StatusOr<bool> next() override {
    if (data_.failStepAfter >= 0 && read_ >= data_.failStepAfter) {
      return Fail("failed to iterate journal: Bad message");
    }
    std::size_t i = landOnPos_ ? pos_ : pos_ + 1;
    landOnPos_ = false;
    for (; i < data_.entries.size(); ++i) {
      if (visible(data_.entries[i])) {
        pos_ = i;
        return true;
      }
    }
    pos_ = data_.entries.size();
    if (data_.onEnd) data_.onEnd();
    return false;
  }
  // Needs a step that returned true before it, since pos_ is used as an index unchecked. The count
  // goes up before the hook runs, so the hook sees 1 for the first entry.
  Status readEntry(JournalEntry& entry) override {
    entry = data_.entries[pos_];
    ++read_;
    if (data_.onRead) data_.onRead(read_);
    return {};
  }

 private:
  static int seqOf(const JournalEntry& e) {
    return std::stoi(e.Cursor.substr(e.Cursor.find("i=") + 2));
  }
  // A handle without matches sees every entry. An entry that lacks a matched field is hidden,
  // whatever values were asked for.
  bool visible(const JournalEntry& e) const {
    for (const auto& [name, values] : matches_) {
      auto it = e.Fields.find(name);
      if (it == e.Fields.end()) return false;
      if (std::find(values.begin(), values.end(), it->second) == values.end()) return false;
    }
    return true;
  }
  // Shared by all handles of a test, while the members below belong to one handle: a newly opened
  // handle starts with no matches and a read count of zero.
  FakeJournalData& data_;
  std::map<std::string, std::vector<std::string>> matches_;
  std::size_t pos_ = 0;
  bool landOnPos_ = false;  // after a seek, the next step forward lands on pos_ itself
  int read_ = 0;
};

// Entries are one second apart, and the number i ties together cursor, message and time: entry 2
// has the cursor "s=abc;i=2" and the time 1700000002000000.
JournalEntry entry(int i, std::string unit = "sshd.service", std::string boot = kBootID,
                   std::string priority = "6") {
  JournalEntry e;
  e.Cursor = "s=abc;i=" + std::to_string(i);
  e.RealtimeMicros = 1700000000000000ULL + static_cast<std::uint64_t>(i) * 1000000ULL;
  e.Fields = {{"MESSAGE", "message " + std::to_string(i)},
              {"SYSLOG_IDENTIFIER", "sshd"},
              {"_PID", "812"},
              {"_SYSTEMD_UNIT", std::move(unit)},
              {"_BOOT_ID", std::move(boot)},
              {"PRIORITY", std::move(priority)}};
  return e;
}

// For journal events only: at() throws for an event without a journal_cursor field.
std::vector<std::string> cursors(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const Event& e : events) out.push_back(e.Fields.at("journal_cursor"));
  return out;
}

SourceConfig sourceOfKind(std::string kind) {
  SourceConfig s;
  s.Kind = std::move(kind);
  return s;
}

// The default unit is also the default of entry() and addEntries(), so a bare serviceSource()
// accepts what a bare addEntries() adds.
SourceConfig serviceSource(std::string unit = "sshd.service") {
  SourceConfig s = sourceOfKind("service");
  s.ServiceUnit = std::move(unit);
  return s;
}

SourceConfig fileAt(std::string path) {
  SourceConfig s = sourceOfKind("file");
  s.FilePath = std::move(path);
  return s;
}

SourceConfig journalSourceWith(MatchMap include, MatchMap exclude = {}) {
  SourceConfig s = sourceOfKind("journal");
  s.IncludeMatches = std::move(include);
  s.ExcludeMatches = std::move(exclude);
  return s;
}

SourceState cursorAt(std::string cursor) {
  return SourceState{.Cursor = std::move(cursor), .Offset = 0, .Inode = 0};
}

class CollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "collector-XXXXXX").string();
    // mkdtemp writes the name it chose into the string itself, which is why tmpl is a mutable
    // string and is copied to dir_ only afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // Dashes and a final newline, as the kernel writes it. The default source test expects the
    // match to carry the id without either.
    writeFile(dir_ + "/boot_id", "c6613c60-ae93-4b0a-b39f-05aa0a2c4592\n");
    collector_.bootIDPath = dir_ + "/boot_id";
    // Runs at each open and reads data_ then, so entries, failures and hooks set after SetUp, or
    // between two passes, take effect.
    collector_.openJournal = [this]() -> StatusOr<std::unique_ptr<JournalReader>> {
      // The open is recorded before it can fail, so a failed one counts too. That makes the size
      // the 1-based number failOpenAt is compared with; clearing the list restarts the count.
      data_.matchesPerOpen.emplace_back();
      if (static_cast<int>(data_.matchesPerOpen.size()) == data_.failOpenAt) {
        return Fail("failed to open journal: Permission denied");
      }
      return std::make_unique<FakeJournal>(data_);
    };
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Binary mode keeps the byte count exact, which the offset checks rely on. The temporary stream
  // closes at the end of the statement, so the content is on file before a pass reads it.
  static void writeFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
  }

  // The range is half open: addEntries(4, 6) adds entries 4 and 5. Calls must go upwards to keep
  // the journal in order.
  void addEntries(int from, int to, std::string unit = "sshd.service", std::string boot = kBootID) {
    for (int i = from; i < to; ++i) data_.entries.push_back(entry(i, unit, boot));
  }

  CollectResult collect(std::int64_t limit, const std::vector<SourceConfig>& sources,
                        const StateMap& state = {}) {
    return collector_.Collect(ctx_, limit, sources, state);
  }

  std::string dir_;
  FakeJournalData data_;
  Collector collector_;
  Context ctx_;
};

TEST_F(CollectorTest, NewestEntriesUpToTheLimitAndTheCursorMovesToTheNewest) {
  addEntries(0, 700);
  const std::string id = sourceStateID(serviceSource());
  CollectResult got = collect(500, {serviceSource()});
  ASSERT_FALSE(got.err);
  ASSERT_EQ(got.events.size(), 500U);
  EXPECT_EQ(decoded(got.events).front().Fields.at("journal_cursor"), "s=abc;i=699");
  EXPECT_EQ(decoded(got.events).back().Fields.at("journal_cursor"), "s=abc;i=200");
  EXPECT_EQ(got.state.at(id).Cursor, "s=abc;i=699");
  // One open with the unit as its match: the journal does the filtering for a service source.
  EXPECT_EQ(data_.matchesPerOpen,
            (std::vector<std::vector<std::string>>{{"_SYSTEMD_UNIT=sshd.service"}}));

  // The 200 older new entries are never delivered: the next pass stops at the cursor.
  got = collect(500, {serviceSource()}, got.state);
  EXPECT_TRUE(got.events.empty());
  EXPECT_EQ(got.state.at(id).Cursor, "s=abc;i=699");
}

// The journal holds 600 entries, more than the default, so a pass without any limit would show as
// 600.
TEST_F(CollectorTest, LimitBelowOneMeansFiveHundred) {
  addEntries(0, 600);
  for (std::int64_t limit : {0, -7}) {
    EXPECT_EQ(collect(limit, {serviceSource()}).events.size(), 500U) << limit;
  }
}

TEST_F(CollectorTest, StopsAtTheStoredCursorCompareAfterTrimming) {
  addEntries(0, 10);
  const std::string id = sourceStateID(serviceSource());
  struct Case {
    std::string stored;
    std::size_t delivered;
  };
  // A stored cursor that is not byte for byte in the journal does not stop the walk.
  for (const Case& c : {Case{"  s=abc;i=7\n", 2}, Case{"s=abc;i=9", 0}, Case{"s=ABC;i=7", 10}}) {
    // Of entries 0 to 9, the padded cursor for 7 leaves 8 and 9, the cursor for 9 leaves none, and
    // the one in other letter case leaves all ten.
    SCOPED_TRACE(c.stored);
    CollectResult got = collect(500, {serviceSource()}, {{id, cursorAt(c.stored)}});
    ASSERT_FALSE(got.err);
    EXPECT_EQ(got.events.size(), c.delivered);
    if (!got.events.empty()) {
      EXPECT_EQ(decoded(got.events).front().Fields.at("journal_cursor"), "s=abc;i=9");
    }
    // The newest cursor is stored in every case, so a stored value with stray blanks, or one not
    // found in the journal, is replaced by a usable one.
    EXPECT_EQ(got.state.at(id).Cursor, "s=abc;i=9");
  }
}

// Entry 1 is the newer one and is rejected for its priority, yet the cursor moves to it. The
// collector could learn that cursor only from a handle without a PRIORITY match, so this rule is
// applied after reading. Were the cursor left at 0, each later pass would read the rejected entry
// again.
TEST_F(CollectorTest, CursorMovesPastEntriesThatMatchNoSource) {
  data_.entries = {entry(0, "sshd.service", kBootID, "3"), entry(1, "sshd.service", kBootID, "6")};
  SourceConfig source = journalSourceWith({{"PRIORITY", {"3"}}});
  CollectResult got = collect(500, {source});
  EXPECT_EQ(cursors(decoded(got.events)), std::vector<std::string>{"s=abc;i=0"});
  EXPECT_EQ(got.state.at(sourceStateID(source)).Cursor, "s=abc;i=1");
}

TEST_F(CollectorTest, EmptyJournalKeepsTheStoredState) {
  const std::string id = sourceStateID(serviceSource());
  StateMap state{{id, {.Cursor = "s=abc;i=3", .Offset = 7, .Inode = 8}},
                 {"other", {.Cursor = "", .Offset = 1, .Inode = 0}}};
  CollectResult got = collect(500, {serviceSource()}, state);
  EXPECT_FALSE(got.err);
  EXPECT_TRUE(got.events.empty());
  // The whole map is compared: the source's own entry keeps even its Offset and Inode, and the id
  // that belongs to no configured source stays as well.
  EXPECT_EQ(got.state, state);
}

// Both sources accept all three entries. The order of the list decides whose form is delivered,
// but both get a stored cursor, hence two states for three events.
TEST_F(CollectorTest, EntryAcceptedByTwoSourcesIsDeliveredOnceAsBuiltForTheFirst) {
  addEntries(0, 3);
  SourceConfig journal = sourceOfKind("journal");
  journal.ServiceUnit = "sshd.service";
  CollectResult got = collect(500, {journal, serviceSource()});
  ASSERT_FALSE(got.err);
  ASSERT_EQ(got.events.size(), 3U);
  for (const Event& e : decoded(got.events)) EXPECT_EQ(e.SourceKind, "journal");
  EXPECT_EQ(got.state.size(), 2U);
}

// Both copies open the journal, yet the three events are not doubled and one state entry serves
// both.
TEST_F(CollectorTest, TwoSourcesWithOneIdentityShareTheirState) {
  addEntries(0, 3);
  CollectResult got = collect(500, {serviceSource(), serviceSource()});
  EXPECT_EQ(got.events.size(), 3U);
  EXPECT_EQ(data_.matchesPerOpen.size(), 2U);
  EXPECT_EQ(got.state.size(), 1U);
}

TEST_F(CollectorTest, JournalErrorOnTheSecondSourceFailsThePass) {
  addEntries(0, 3);
  data_.entries.push_back(entry(3, "cron.service"));
  // The first source has been read by the time the second open fails. Its three events and its new
  // cursor are dropped with the pass, so the next pass can deliver them.
  data_.failOpenAt = 2;
  StateMap state{{"kept", {.Cursor = "c", .Offset = 0, .Inode = 0}}};
  CollectResult got = collect(500, {serviceSource(), serviceSource("cron.service")}, state);
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err->text(), "failed to open journal: Permission denied");
  EXPECT_TRUE(got.events.empty());
  EXPECT_EQ(got.state, state);
}

TEST_F(CollectorTest, JournalErrorDuringTheWalkDropsWhatWasRead) {
  addEntries(0, 10);
  // Four events have been read when the fifth step fails. Storing a cursor here would skip them
  // for good, so the state comes back as it was given: empty.
  data_.failStepAfter = 4;
  CollectResult got = collect(500, {serviceSource()});
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err->text(), "failed to iterate journal: Bad message");
  EXPECT_TRUE(got.events.empty());
  EXPECT_TRUE(got.state.empty());
}

TEST_F(CollectorTest, DefaultSourceReadsTheCurrentBootThenOnceUnrestricted) {
  addEntries(0, 3, "cron.service", kOtherBootID);
  const std::string id = "default-journal";

  // First pass: nothing in the running boot, no cursor yet: one unrestricted read follows.
  CollectResult got = collect(500, {});
  ASSERT_FALSE(got.err);
  EXPECT_EQ(cursors(decoded(got.events)),
            (std::vector<std::string>{"s=abc;i=2", "s=abc;i=1", "s=abc;i=0"}));
  EXPECT_EQ(decoded(got.events)[0].SourceKind, "journal");
  EXPECT_EQ(decoded(got.events)[0].SourceName, "journal");
  EXPECT_EQ(decoded(got.events)[0].Category, "system");
  EXPECT_EQ(got.state.at(id).Cursor, "s=abc;i=2");
  EXPECT_EQ(data_.matchesPerOpen,
            (std::vector<std::vector<std::string>>{{std::string("_BOOT_ID=") + kBootID}, {}}));

  // With a cursor stored, only the running boot is read, and it has nothing new.
  data_.matchesPerOpen.clear();
  // Entry 3 is newer than the stored cursor but belongs to the other boot. With a cursor stored
  // the unrestricted read is not repeated, so it is not delivered, and the cursor stays at 2.
  addEntries(3, 4, "cron.service", kOtherBootID);
  got = collect(500, {}, got.state);
  EXPECT_TRUE(got.events.empty());
  EXPECT_EQ(data_.matchesPerOpen.size(), 1U);
  EXPECT_EQ(got.state.at(id).Cursor, "s=abc;i=2");

  // Entries of the running boot are read under the restriction.
  addEntries(4, 6);
  // Entries 4 and 5 are of the running boot. Entry 3 still does not appear, although it lies
  // between the cursor and them.
  got = collect(500, {}, got.state);
  EXPECT_EQ(cursors(decoded(got.events)), (std::vector<std::string>{"s=abc;i=5", "s=abc;i=4"}));
}

TEST_F(CollectorTest, DefaultSourceOnlyWhenNoSourceIsUsable) {
  addEntries(0, 2);
  // A kind nobody knows and a file source without a path are dropped.
  CollectResult got = collect(500, {sourceOfKind("syslog"), sourceOfKind("file")});
  EXPECT_EQ(got.events.size(), 2U);
  // The state is stored under the default source's id, which shows that it stood in for the two
  // dropped sources.
  EXPECT_EQ(got.state.count("default-journal"), 1U);
}

TEST_F(CollectorTest, FullLimitFromTheFirstSourceLeavesTheOthersUnread) {
  addEntries(0, 600);
  const std::string logPath = dir_ + "/app.log";
  writeFile(logPath, "line\n");
  SourceConfig file = fileAt(logPath);
  // An offset inside the first line and an invented inode: reading the file would change this
  // state, so finding it unchanged shows the file was not touched.
  StateMap state{{sourceStateID(file), {.Cursor = "", .Offset = 2, .Inode = 5}}};
  CollectResult got = collect(500, {serviceSource(), serviceSource("cron.service"), file}, state);
  EXPECT_EQ(got.events.size(), 500U);
  EXPECT_EQ(data_.matchesPerOpen.size(), 1U);
  EXPECT_EQ(got.state.at(sourceStateID(file)), state.at(sourceStateID(file)));
  EXPECT_EQ(got.state.count(sourceStateID(serviceSource("cron.service"))), 0U);
}

TEST_F(CollectorTest, JournalEventsComeFirstThenFileEventsUnderOneLimit) {
  addEntries(0, 3);
  const std::string logPath = dir_ + "/app.log";
  writeFile(logPath, "a\nb\nc\n");
  SourceConfig file = fileAt(logPath);
  // The file is listed first, yet the journal's three events lead the batch. They leave room for
  // two of the file's three lines.
  CollectResult got = collect(5, {file, serviceSource()});
  ASSERT_FALSE(got.err);
  ASSERT_EQ(got.events.size(), 5U);
  EXPECT_EQ(decoded(got.events)[2].SourceKind, "service");
  EXPECT_EQ(decoded(got.events)[3].Raw, "b");
  EXPECT_EQ(decoded(got.events)[4].Raw, "a");
  // Lines are taken oldest first, so "a" and "b" are sent and "c" waits for the next pass. Two
  // lines of two bytes each put the offset at 4.
  EXPECT_EQ(got.state.at(sourceStateID(file)).Offset, 4);
}

// "line 0" to "line <count - 1>", one a line.
std::string numberedLines(int count) {
  std::string lines;
  for (int i = 0; i < count; ++i) lines += "line " + std::to_string(i) + "\n";
  return lines;
}

// A pass says whether its batch closed full, by the limit or by the byte budget: then more
// may be waiting. One that came back short says not.
TEST_F(CollectorTest, APassSaysWhetherItsBatchClosedFull) {
  addEntries(0, 30);
  const std::string logPath = dir_ + "/app.log";
  writeFile(logPath, numberedLines(30));
  const struct {
    const char* name;
    std::int64_t limit;
    std::size_t budget;
    std::vector<SourceConfig> sources;
    bool full;
  } cases[] = {
      {"short", 100, kDefaultBatchMaxBytes, {serviceSource()}, false},
      {"the limit", 30, kDefaultBatchMaxBytes, {serviceSource()}, true},
      {"the budget", 100, 2000, {serviceSource()}, true},
      {"a file, short", 100, kDefaultBatchMaxBytes, {fileAt(logPath)}, false},
      {"a file, the budget", 100, 2000, {fileAt(logPath)}, true},
      {"both, short", 100, kDefaultBatchMaxBytes, {serviceSource(), fileAt(logPath)}, false},
      {"both, the limit", 45, kDefaultBatchMaxBytes, {serviceSource(), fileAt(logPath)}, true},
      {"both, the budget", 100, 12000, {serviceSource(), fileAt(logPath)}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set anew for each case because the collector is shared by all of them. No state is passed
    // in, so every case reads its sources from scratch.
    collector_.maxBatchBytes = c.budget;
    CollectResult got = collect(c.limit, c.sources);
    ASSERT_FALSE(got.err);
    // The flag is true also when the limit is met exactly: 30 entries under a limit of 30 leave
    // nothing behind, but the batch did close full.
    EXPECT_EQ(got.full, c.full);
    EXPECT_LE(got.events.json().size(), c.budget);
    EXPECT_LE(static_cast<std::int64_t>(got.events.size()), c.limit);
  }
}

// A journal source that goes on from its cursor under a byte budget: pass after pass, every
// entry once, the batches oldest first and each newest first within the budget; the cursor
// never passes an entry the budget refused.
TEST_F(CollectorTest, AfterItsCursorTheBudgetSplitsTheEntriesWithoutLosingOne) {
  addEntries(0, 30);
  const std::string id = sourceStateID(serviceSource());
  collector_.maxBatchBytes = 2000;
  // Entry 0 counts as delivered already, so the passes owe entries 1 to 29.
  StateMap state{{id, cursorAt("s=abc;i=0")}};
  std::vector<std::string> delivered;
  // Enough passes even if each delivers a single entry, since only 29 are due. The bound keeps a
  // cursor that fails to advance from looping forever.
  for (int pass = 0; pass < 30; ++pass) {
    CollectResult got = collect(500, {serviceSource()}, state);
    ASSERT_FALSE(got.err);
    EXPECT_LE(got.events.json().size(), 2000U);
    std::vector<std::string> batch = cursors(decoded(got.events));
    // A batch is newest first, so it is appended in reverse to make one oldest-first list across
    // all passes.
    delivered.insert(delivered.end(), batch.rbegin(), batch.rend());
    if (!batch.empty()) {
      // The cursor must be that of the newest entry actually sent. One step further and the entry
      // the budget refused would never be delivered.
      EXPECT_EQ(got.state.at(id).Cursor, batch.front());
    }
    state = got.state;
    if (!got.full) break;
  }
  std::vector<std::string> want;
  for (int i = 1; i < 30; ++i) want.push_back("s=abc;i=" + std::to_string(i));
  EXPECT_EQ(delivered, want);
  EXPECT_EQ(state.at(id).Cursor, "s=abc;i=29");
}

// Sources after the first share what the first left of the budget: the batch stays within it,
// and the file's position follows exactly the lines whose events it holds.
TEST_F(CollectorTest, TheBudgetIsSharedAcrossSourcesAndTheFilePositionIsExact) {
  addEntries(0, 10);
  const std::string logPath = dir_ + "/app.log";
  const std::string lines = numberedLines(100);
  writeFile(logPath, lines);
  const SourceConfig file = fileAt(logPath);
  collector_.maxBatchBytes = 8000;
  CollectResult got = collect(1000, {serviceSource(), file});
  ASSERT_FALSE(got.err);
  EXPECT_TRUE(got.full);
  EXPECT_LE(got.events.json().size(), 8000U);
  const std::vector<Event> events = decoded(got.events);
  // Guards the access to events[10] below: the ten journal events take places 0 to 9, and the
  // file's events start after them.
  ASSERT_GT(events.size(), 10U);
  EXPECT_EQ(events[9].SourceKind, "service");
  const std::string& newest = events[10].Raw;  // the newest line sent
  EXPECT_EQ(got.state.at(sourceStateID(file)).Offset,
            static_cast<std::int64_t>(lines.find(newest + "\n") + newest.size() + 1));
  EXPECT_EQ(events.back().Raw, "line 0");
}

TEST_F(CollectorTest, FileErrorsCountOnlyWhenNothingWasGathered) {
  const std::string bad1 = dir_ + "/sub1";
  const std::string bad2 = dir_ + "/sub2";
  // A directory exists but is not a regular file, which makes it a simple source that always
  // fails.
  fs::create_directory(bad1);
  fs::create_directory(bad2);
  const std::string good = dir_ + "/good.log";
  writeFile(good, "hello\n");
  SourceConfig f1 = fileAt(bad1);
  SourceConfig f2 = fileAt(bad2);
  SourceConfig f3 = fileAt(good);
  StateMap state{{sourceStateID(f1), {.Cursor = "", .Offset = 0, .Inode = 4}}};

  CollectResult got = collect(500, {f1, f2, f3}, state);
  EXPECT_FALSE(got.err);
  EXPECT_EQ(got.events.size(), 1U);
  // A failed file keeps the state it had, and one that had none gets none, so a later pass starts
  // it from the same place.
  EXPECT_EQ(got.state.at(sourceStateID(f1)), state.at(sourceStateID(f1)));
  EXPECT_EQ(got.state.count(sourceStateID(f2)), 0U);

  got = collect(500, {f1, f2, fileAt(dir_ + "/missing")});
  ASSERT_TRUE(got.err);
  // With nothing gathered the pass fails, and the error is that of the first source in the list.
  EXPECT_EQ(got.err->text(), "collect file source " + bad1 + ": not a regular file");
}

TEST_F(CollectorTest, RestrictedFileSourceIsRefusedAndTheOthersGoOn) {
  fs::create_directory(dir_ + "/log");
  writeFile(dir_ + "/log/app.log", "app\n");
  writeFile(dir_ + "/secret", "secret\n");
  // The path begins with the allowed root as text but leaves it through "..". The file exists, so
  // the refusal is due to its place and not to a failed open.
  SourceConfig outside = fileAt(dir_ + "/log/../secret");
  outside.FileRoots = std::vector<std::string>{dir_ + "/log"};
  SourceConfig inside = fileAt(dir_ + "/log/app.log");
  inside.FileRoots = outside.FileRoots;
  CollectResult got = collect(500, {outside, inside});
  ASSERT_FALSE(got.err) << got.err->text();
  ASSERT_EQ(got.events.size(), 1U);
  EXPECT_EQ(decoded(got.events)[0].Raw, "app");
  EXPECT_EQ(got.state.count(sourceStateID(outside)), 0U);

  got = collect(500, {outside});
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err->text(), "collect file source " + outside.FilePath +
                                 ": log file outside log_file_roots: " + outside.FilePath);
}

TEST_F(CollectorTest, FileErrorCitesAnOverlongPathCut) {
  const std::string path = dir_ + "/" + std::string(100000, 'a') + ".log";
  CollectResult got = collect(500, {fileAt(path)});
  ASSERT_TRUE(got.err);
  // The path is cited twice, by the collector and by the open error, and both must be cut. Using
  // the same Clip keeps the test independent of the length it cuts to.
  const std::string cut = strings::Clip(path);
  EXPECT_EQ(got.err->text(),
            "collect file source " + cut + ": open " + cut + ": File name too long");
}

TEST_F(CollectorTest, CancelledBeforeThePass) {
  addEntries(0, 3);
  ctx_.cancel();
  CollectResult got = collect(500, {serviceSource()});
  ASSERT_TRUE(got.err);
  EXPECT_TRUE(got.err->is(Errc::Canceled));
  EXPECT_TRUE(got.events.empty());
  // The context is looked at before the first open, so a cancelled pass does not touch the journal
  // at all.
  EXPECT_TRUE(data_.matchesPerOpen.empty());
}

TEST_F(CollectorTest, CancelledInsideAJournalSourceDropsItsEvents) {
  addEntries(0, 10);
  data_.onRead = [this](int read) {
    // Cancels while the fourth of ten entries is being read, in the middle of the source's walk.
    // The source is unfinished, so its events and cursor are dropped and the given state is
    // returned.
    if (read == 4) ctx_.cancel();
  };
  StateMap state{{"kept", cursorAt("c")}};
  CollectResult got = collect(500, {serviceSource()}, state);
  ASSERT_TRUE(got.err);
  EXPECT_TRUE(got.err->is(Errc::Canceled));
  EXPECT_TRUE(got.events.empty());
  EXPECT_EQ(got.state, state);
}

TEST_F(CollectorTest, CancelledBetweenSourcesKeepsTheFinishedOnes) {
  addEntries(0, 3);
  data_.entries.push_back(entry(3, "cron.service"));
  // Runs when the first source's handle finds nothing older, after its three entries were read.
  // That source still counts as finished, and the second is not started. The result then carries
  // both an error and events, with the state that goes with them, so a caller has to look at both.
  data_.onEnd = [this] { ctx_.cancel(); };
  CollectResult got = collect(500, {serviceSource(), serviceSource("cron.service")});
  ASSERT_TRUE(got.err);
  EXPECT_TRUE(got.err->is(Errc::Canceled));
  EXPECT_EQ(got.events.size(), 3U);
  EXPECT_EQ(got.state.at(sourceStateID(serviceSource())).Cursor, "s=abc;i=2");
  EXPECT_EQ(got.state.count(sourceStateID(serviceSource("cron.service"))), 0U);
}

}  // namespace
}  // namespace quillmere::logs
