// The journal handle kept across passes, through the reader seam: used again while the journal
// only grew, opened afresh when journald changed its files, when the handle cannot tell or
// when a call on it failed.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "logs/journal.h"

namespace quillmere::logs {
namespace {

using Change = JournalReader::Change;

// What the handles of one test saw and are to answer.
struct Script {
  int opens = 0;
  bool failOpen = false;
  std::deque<std::optional<Change>> changes;  // process() answers in turn (none: fails); then None
  bool canFlush = true;
  bool failSeek = false;
  std::size_t messageBytes = 0;  // of the MESSAGE of the one entry each walk from the tail finds
  int flushes = 0;
  std::vector<std::vector<std::string>> matchesPerHandle;
};

class ScriptedJournal final : public JournalReader {
 public:
  explicit ScriptedJournal(Script& s) : s_(s), index_(s.matchesPerHandle.size()) {
    s_.matchesPerHandle.emplace_back();
  }

  Status addMatch(std::string_view match) override {
    s_.matchesPerHandle[index_].emplace_back(match);
    return {};
  }
  Status seekTail() override {
    if (s_.failSeek) return Fail("failed to seek to tail of journal: Bad message");
    atTail_ = true;
    return {};
  }
  StatusOr<bool> previous() override {
    const bool moved = atTail_ && s_.messageBytes > 0;
    atTail_ = false;
    return moved;
  }
  Status seekCursor(const std::string&) override { return {}; }
  StatusOr<bool> next() override { return false; }
  Status readEntry(JournalEntry& entry) override {
    entry.Cursor = "s=x;i=1";
    entry.Fields = {{"MESSAGE", std::string(s_.messageBytes, 'm')}};
    return {};
  }
  StatusOr<Change> process() override {
    if (s_.changes.empty()) return Change::None;
    const std::optional<Change> c = s_.changes.front();
    s_.changes.pop_front();
    if (!c) return Fail("failed to process journal changes: Bad file descriptor");
    return *c;
  }
  Status flushMatches() override {
    if (!s_.canFlush) return JournalReader::flushMatches();
    ++s_.flushes;
    s_.matchesPerHandle[index_].clear();
    return {};
  }

 private:
  Script& s_;
  std::size_t index_;  // of its matches in the script
  bool atTail_ = false;
};

// A handle of the kind the older tests fake: it can neither tell changes nor drop matches.
class PlainJournal final : public JournalReader {
 public:
  Status addMatch(std::string_view) override { return {}; }
  Status seekTail() override { return {}; }
  StatusOr<bool> previous() override { return false; }
  Status seekCursor(const std::string&) override { return {}; }
  StatusOr<bool> next() override { return false; }
  Status readEntry(JournalEntry&) override { return {}; }
};

JournalOpener scripted(Script& s) {
  return [&s]() -> StatusOr<std::unique_ptr<JournalReader>> {
    ++s.opens;
    if (s.failOpen) return Fail("failed to open journal: No such file or directory");
    return std::unique_ptr<JournalReader>(std::make_unique<ScriptedJournal>(s));
  };
}

// One pass's use of the journal: open, match, walk; the lease ends with the pass.
Status pass(KeptJournal& kept, std::string_view match = "_SYSTEMD_UNIT=sshd.service") {
  StatusOr<std::unique_ptr<JournalReader>> j = kept.open();
  if (!j) return Fail(j.error());
  if (Status s = (*j)->addMatch(match); !s) return s;
  if (Status s = (*j)->seekTail(); !s) return s;
  StatusOr<bool> more = (*j)->previous();
  if (!more) return Fail(more.error());
  return {};
}

// One pass that walks every entry from the tail, reading each whole or visiting it.
enum class Read { Whole, Visit };
Status walk(KeptJournal& kept, Read how) {
  struct Ignored final : JournalFieldSink {
    void field(std::string_view, std::string_view) override {}
  } ignored;
  StatusOr<std::unique_ptr<JournalReader>> j = kept.open();
  if (!j) return Fail(j.error());
  if (Status s = (*j)->seekTail(); !s) return s;
  for (;;) {
    StatusOr<bool> moved = (*j)->previous();
    if (!moved) return Fail(moved.error());
    if (!*moved) return {};
    JournalEntry entry;
    JournalStamp stamp;
    Status read = how == Read::Whole ? (*j)->readEntry(entry) : (*j)->visitEntry(stamp, ignored);
    if (!read) return read;
  }
}

struct ReuseCase {
  const char* name;
  std::deque<std::optional<Change>> changes;  // what the kept handle reports before pass 2, 3
  bool canFlush;
  int wantOpens;  // over three passes
};

TEST(KeptJournalTest, TheHandleIsUsedAgainUntilJournaldChangesItsFilesOrItCannotBeTrusted) {
  const ReuseCase cases[] = {
      {"nothing changed", {Change::None, Change::None}, true, 1},
      {"entries appended", {Change::Appended, Change::Appended}, true, 1},
      {"files added or removed", {Change::Invalidated, Change::None}, true, 2},
      {"processing fails", {std::nullopt}, true, 2},
      {"matches cannot be removed", {}, false, 3},
  };
  for (const ReuseCase& c : cases) {
    SCOPED_TRACE(c.name);
    Script s;
    s.changes = c.changes;
    s.canFlush = c.canFlush;
    KeptJournal kept(scripted(s));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(pass(kept)) << "pass " << i;
    EXPECT_EQ(s.opens, c.wantOpens);
  }
}

struct ReadBoundCase {
  const char* name;
  std::vector<std::size_t> messageBytes;  // of the entry each pass walks through, in turn
  int wantOpens;
};

// The handle keeps the pages of what it read mapped: once its passes read more than its bound
// of entry data (here 10000 bytes; "MESSAGE" counts 7 of them), the pass that passed it closes
// it and the next opens the journal afresh; light passes keep it.
TEST(KeptJournalTest, AHandleThatReadMoreThanItsBoundIsClosedAfterThatPass) {
  const ReadBoundCase cases[] = {
      {"light passes", {1000, 1000, 1000}, 1},
      {"the bound reached, not passed", {9993, 1}, 1},
      {"one pass past the bound", {20000, 1000, 1000}, 2},
      {"two passes past it, one after the other", {20000, 20000, 1000}, 3},
      {"light passes that add up past it", {4000, 4000, 4000, 1000, 1000}, 2},
  };
  for (const Read how : {Read::Whole, Read::Visit}) {
    for (const ReadBoundCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (how == Read::Whole ? ", whole entries" : ", visits"));
      Script s;
      KeptJournal kept(scripted(s), 10000);
      for (const std::size_t bytes : c.messageBytes) {
        s.messageBytes = bytes;
        ASSERT_TRUE(walk(kept, how));
      }
      EXPECT_EQ(s.opens, c.wantOpens);
    }
  }
}

TEST(KeptJournalTest, AHandleUsedAgainWalksWithTheNewPassesMatchesOnly) {
  Script s;
  KeptJournal kept(scripted(s));
  ASSERT_TRUE(pass(kept, "_SYSTEMD_UNIT=sshd.service"));
  ASSERT_TRUE(pass(kept, "_SYSTEMD_UNIT=cron.service"));
  EXPECT_EQ(s.opens, 1);
  EXPECT_EQ(s.flushes, 1);
  EXPECT_EQ(s.matchesPerHandle,
            (std::vector<std::vector<std::string>>{{"_SYSTEMD_UNIT=cron.service"}}));
}

TEST(KeptJournalTest, AFailedCallOnTheKeptHandleOpensTheJournalAfreshNextPass) {
  Script s;
  KeptJournal kept(scripted(s));
  ASSERT_TRUE(pass(kept));
  s.failSeek = true;
  EXPECT_FALSE(pass(kept));  // the pass fails as it always did
  s.failSeek = false;
  ASSERT_TRUE(pass(kept));
  EXPECT_EQ(s.opens, 2);
  EXPECT_EQ(s.flushes, 1);  // the handle that failed was not asked again
}

TEST(KeptJournalTest, AFailedOpenIsTheErrorOfThePassAndTheNextTriesAgain) {
  Script s;
  s.failOpen = true;
  KeptJournal kept(scripted(s));
  StatusOr<std::unique_ptr<JournalReader>> j = kept.open();
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error().text(), "failed to open journal: No such file or directory");
  s.failOpen = false;
  EXPECT_TRUE(pass(kept));
  EXPECT_EQ(s.opens, 2);
}

TEST(KeptJournalTest, ASecondHandleWhileTheFirstIsHeldIsAFreshOne) {
  Script s;
  KeptJournal kept(scripted(s));
  StatusOr<std::unique_ptr<JournalReader>> first = kept.open();
  ASSERT_TRUE(first);
  StatusOr<std::unique_ptr<JournalReader>> second = kept.open();
  ASSERT_TRUE(second);
  EXPECT_EQ(s.opens, 2);
  EXPECT_NE(dynamic_cast<ScriptedJournal*>(second->get()), nullptr) << "not the kept handle";
  second->reset();
  first->reset();
  ASSERT_TRUE(pass(kept));
  EXPECT_EQ(s.opens, 2);  // the kept one again
}

TEST(KeptJournalTest, AReaderThatCannotTellChangesIsOpenedEveryPassAsBefore) {
  int opens = 0;
  KeptJournal kept([&]() -> StatusOr<std::unique_ptr<JournalReader>> {
    ++opens;
    return std::unique_ptr<JournalReader>(std::make_unique<PlainJournal>());
  });
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pass(kept));
  EXPECT_EQ(opens, 3);
}

}  // namespace
}  // namespace quillmere::logs
