// The journal layer against the real library and real journal files, written into a
// temporary directory by systemd-journal-remote (the host's journal is never touched).
#include "logs/journal.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "../common/error_chain.h"
#include "common/context.h"
#include "common/strings.h"
#include "decoded_events.h"
#include "logs/collect/sources.h"
#include "logs/collector.h"
#include "logs/source_config.h"

namespace quillmere::logs {
namespace {

namespace fs = std::filesystem;

constexpr const char* kJournalRemote = "/lib/systemd/systemd-journal-remote";
// Cursors carry the boot ID as these same 32 hex digits, so a test can look for this text inside
// one.
constexpr const char* kBoot = "c6613c60ae934b0ab39f05aa0a2c4592";

// Returns what the command printed on stdout; stderr is included only if the command redirects it
// with 2>&1. The exit status is dropped and a failed popen gives an empty string too, so callers
// must judge success by the text.
std::string runOutput(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    // Appended by count, not as a C string, so NUL bytes in the output survive.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

struct ExportEntry {
  std::uint64_t realtime;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string boot = kBoot;
};

class JournalFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kJournalRemote, X_OK) != 0) GTEST_SKIP() << "systemd-journal-remote missing";
    if (!SystemJournalLibrary().symbol("sd_journal_open")) GTEST_SKIP() << "no libsystemd";
    // mkdtemp replaces the six X's in place, so it needs a writable buffer, and tmpl holds the
    // real path afterwards.
    std::string tmpl = (fs::temp_directory_path() / "journal-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Writes the entries, oldest first, as one journal file in dir_ (a later call goes on in
  // the same boot's monotonic time).
  void writeJournal(const std::vector<ExportEntry>& entries,
                    const std::string& name = "system.journal") {
    std::ostringstream text;
    for (const ExportEntry& e : entries) {
      text << "__REALTIME_TIMESTAMP=" << e.realtime << "\n__MONOTONIC_TIMESTAMP=" << monotonic_++
           << "\n_BOOT_ID=" << e.boot << "\n";
      for (const auto& [name, value] : e.fields) text << name << "=" << value << "\n";
      text << "\n";
    }
    const std::string input = dir_ + "/entries.export";
    std::ofstream(input, std::ios::binary) << text.str();
    const std::string log = runOutput(std::string(kJournalRemote) + " --output=" + dir_ + "/" +
                                      name + " - < " + input + " 2>&1");
    ASSERT_NE(log.find("Finishing after writing " + std::to_string(entries.size()) + " entries"),
              std::string::npos)
        << log;
    fs::remove(input);
  }

  // Returns null after recording a failure, because a fatal ASSERT cannot be used in a function
  // that returns a value. Callers must check the pointer before using it.
  std::unique_ptr<JournalReader> open() {
    StatusOr<std::unique_ptr<JournalReader>> j = OpenJournalDirectory(dir_, SystemJournalLibrary());
    EXPECT_TRUE(j) << j.error().text();
    return j ? std::move(*j) : nullptr;
  }

  std::string dir_;
  std::uint64_t monotonic_ = 1000000;
};

TEST_F(JournalFilesTest, WalksFromTheNewestEntryWithFieldsCursorAndTime) {
  writeJournal({
      {1700000000000001, {{"MESSAGE", "first"}, {"EXTRA", "only here"}, {"_PID", "1"}}},
      {1700000000000002, {{"MESSAGE", "second=with=equals"}, {"_PID", "2"}}},
      {1700000000000003, {{"MESSAGE", ""}, {"_PID", "3"}}},
  });
  auto j = open();
  ASSERT_TRUE(j);
  // The tail lies past the newest entry, so the first previous() lands on _PID 3 and does not skip
  // it.
  ASSERT_TRUE(j->seekTail());
  JournalEntry entry;
  std::vector<std::string> messages;
  std::vector<std::string> cursors;
  // _PID and the last digit of the time agree by construction: the first pass expects 3 and
  // 1700000000000003, the last 1 and 1700000000000001.
  for (int expectedPid = 3; expectedPid >= 1; --expectedPid) {
    StatusOr<bool> moved = j->previous();
    ASSERT_TRUE(moved && *moved);
    ASSERT_TRUE(j->readEntry(entry));
    EXPECT_EQ(entry.RealtimeMicros, 1700000000000000ULL + static_cast<std::uint64_t>(expectedPid));
    EXPECT_EQ(entry.field("_PID"), std::to_string(expectedPid));
    EXPECT_EQ(entry.field("_BOOT_ID"), kBoot);
    // Storage reused from the previous entry must not carry its fields over.
    EXPECT_EQ(entry.Fields.count("EXTRA"), expectedPid == 1 ? 1U : 0U);
    messages.emplace_back(entry.field("MESSAGE"));
    cursors.push_back(entry.Cursor);
  }
  // A fourth step finds nothing older. That is a successful result holding false, not an error.
  StatusOr<bool> moved = j->previous();
  ASSERT_TRUE(moved);
  EXPECT_FALSE(*moved);
  // Only the first equals sign parts the name from the value, so the later ones stay in the
  // message.
  EXPECT_EQ(messages, (std::vector<std::string>{"", "second=with=equals", "first"}));
  // previous() alone leaves the entry object as it was, so it still holds the oldest entry read.
  EXPECT_EQ(entry.field("EXTRA"), "only here");
  for (const std::string& c : cursors) {
    EXPECT_TRUE(strings::HasPrefix(c, "s=")) << c;
    EXPECT_NE(c.find(std::string(";b=") + kBoot + ";"), std::string::npos) << c;
  }
  EXPECT_NE(cursors[0], cursors[1]);
}

// Entries of one shape reuse the nodes the previous entry left; every change of shape (fewer
// fields, another field in the same place, a repeated name, another entry object, an entry
// filled elsewhere) must still leave exactly the current entry's fields.
TEST_F(JournalFilesTest, ReusedStorageHoldsExactlyEachEntrysFields) {
  using FieldList = std::vector<std::pair<std::string, std::string>>;
  const std::vector<FieldList> shapes = {
      {{"MESSAGE", "m1"}, {"A", "a1"}, {"B", "b1"}},
      {{"MESSAGE", "m2"}, {"A", "a2"}, {"B", "b2"}},
      {{"MESSAGE", "m3"}, {"A", "a3"}},
      {{"MESSAGE", "m4"}, {"A", "a4"}, {"C", "c4"}},
      {{"MESSAGE", "m5"}, {"C", "first"}, {"C", "last"}},
      {{"MESSAGE", "m6"}, {"C", "first"}, {"C", "last"}},
      {{"MESSAGE", "m7"}, {"A", "a7"}, {"C", "c7"}},
      {{"MESSAGE", "m8"}, {"A", "a8"}, {"C", "c8"}},
  };
  std::vector<ExportEntry> entries;
  for (std::size_t i = shapes.size(); i-- > 0;) {
    entries.push_back({1700000000000000ULL + i, shapes[i]});
  }
  writeJournal(entries);
  auto j = open();
  ASSERT_TRUE(j);
  ASSERT_TRUE(j->seekTail());
  JournalEntry first;
  JournalEntry second;
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    // Mostly one entry object, as a walk uses it; the seventh read goes to another one that
    // was filled elsewhere, the eighth back to the first.
    JournalEntry& entry = i == 6 ? second : first;
    if (i == 6) second.Fields = {{"STALE", "x"}, {"A", "old"}, {"MESSAGE", "old"}};
    StatusOr<bool> moved = j->previous();
    ASSERT_TRUE(moved && *moved);
    ASSERT_TRUE(j->readEntry(entry));
    std::map<std::string, std::string, std::less<>> want = {{"_BOOT_ID", kBoot}};
    for (const auto& [name, value] : shapes[i]) want[name] = value;
    for (const auto& [name, value] : entry.Fields) {
      if (strings::HasPrefix(name, "__")) want.emplace(name, value);  // the journal's own
    }
    EXPECT_EQ(entry.Fields, want) << "entry " << i;
  }
}

// Keeps what a visit hands over, in order: the views end with each call.
class RecordingSink final : public JournalFieldSink {
 public:
  void field(std::string_view name, std::string_view value) override {
    fields.emplace_back(name, value);
  }
  // A list, so that both values of a repeated name stay visible.
  std::vector<std::pair<std::string, std::string>> fields;
};

// A visit hands over what readEntry reads: every field (a large one, which the file may hold
// compressed, whole), the cursor and the time; a name given twice counts with its last value.
TEST_F(JournalFilesTest, VisitHandsOverTheFieldsReadEntryReads) {
  std::string large;
  for (int i = 0; i < 4000; ++i) large += "line " + std::to_string(i % 10) + " of text; ";
  writeJournal({
      {1700000000000001, {{"MESSAGE", large}, {"TAG", "first"}, {"TAG", "second"}}},
      {1700000000000002, {{"MESSAGE", "small"}, {"BIG", large}, {"_PID", "2"}}},
  });
  auto visits = open();
  auto reads = open();
  ASSERT_TRUE(visits && reads);
  ASSERT_TRUE(visits->seekTail());
  ASSERT_TRUE(reads->seekTail());
  JournalEntry entry;
  JournalStamp stamp;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(*visits->previous() && *reads->previous());
    RecordingSink sink;
    ASSERT_TRUE(visits->visitEntry(stamp, sink));
    ASSERT_TRUE(reads->readEntry(entry));
    EXPECT_EQ(stamp.Cursor, entry.Cursor);
    EXPECT_EQ(stamp.RealtimeMicros, entry.RealtimeMicros);
    std::map<std::string, std::string, std::less<>> lastValues;
    for (const auto& [name, value] : sink.fields) lastValues[name] = value;
    EXPECT_EQ(lastValues, entry.Fields) << "entry " << i;
    EXPECT_EQ(lastValues[i == 0 ? "BIG" : "MESSAGE"], large);
  }
}

TEST_F(JournalFilesTest, MatchesNarrowTheWalk) {
  writeJournal({
      {1700000000000001, {{"MESSAGE", "a"}, {"_SYSTEMD_UNIT", "sshd.service"}, {"PRIORITY", "6"}}},
      {1700000000000002, {{"MESSAGE", "b"}, {"_SYSTEMD_UNIT", "cron.service"}, {"PRIORITY", "6"}}},
      {1700000000000003, {{"MESSAGE", "c"}, {"_SYSTEMD_UNIT", "sshd.service"}, {"PRIORITY", "3"}}},
  });
  auto j = open();
  ASSERT_TRUE(j);
  // Matches on different fields must both hold: b fails on the unit and c on the priority, which
  // leaves a.
  ASSERT_TRUE(j->addMatch("_SYSTEMD_UNIT=sshd.service"));
  ASSERT_TRUE(j->addMatch("PRIORITY=6"));
  ASSERT_TRUE(j->seekTail());
  JournalEntry entry;
  std::vector<std::string> messages;
  for (StatusOr<bool> moved = j->previous(); moved && *moved; moved = j->previous()) {
    ASSERT_TRUE(j->readEntry(entry));
    messages.emplace_back(entry.field("MESSAGE"));
  }
  EXPECT_EQ(messages, std::vector<std::string>{"a"});
}

TEST_F(JournalFilesTest, CollectionPassOverRealFiles) {
  std::vector<ExportEntry> entries;
  for (int i = 0; i < 20; ++i) {
    entries.push_back({1700000000000000ULL + static_cast<std::uint64_t>(i),
                       {{"MESSAGE", "Accepted publickey for u" + std::to_string(i) +
                                        " from 192.0.2.1 port 5555 ssh2"},
                        {"SYSLOG_IDENTIFIER", "sshd"},
                        {"_PID", "99"},
                        {"_SYSTEMD_UNIT", i % 2 == 0 ? "sshd.service" : "cron.service"}}});
  }
  writeJournal(entries);
  Collector collector = Collector::Real();
  collector.openJournal = [this] { return OpenJournalDirectory(dir_, SystemJournalLibrary()); };
  SourceConfig ssh;
  ssh.Kind = "service";
  ssh.ServiceUnit = "sshd.service";
  Context ctx;
  CollectResult got = collector.Collect(ctx, 3, {ssh}, {});
  ASSERT_FALSE(got.err) << got.err->text();
  ASSERT_EQ(got.events.size(), 3U);
  EXPECT_EQ(decoded(got.events)[0].Username, "u18");
  EXPECT_EQ(decoded(got.events)[2].Username, "u14");
  EXPECT_EQ(decoded(got.events)[0].EventType, "ssh.login.success");

  // The cursor stored by the first pass stops the second at the entries already walked.
  got = collector.Collect(ctx, 500, {ssh}, got.state);
  ASSERT_FALSE(got.err);
  EXPECT_TRUE(got.events.empty());
}

// Where a journal source goes on from its stored cursor, pass after pass, limit 5: the entries
// new since the cursor oldest first across passes, each batch newest first; a pass is full when
// it stopped at the limit. Entries are "m0", "m1", ... in journal order.
TEST_F(JournalFilesTest, PositionRulesPassByPass) {
  constexpr const char* kOtherBoot = "0123456789abcdef0123456789abcdef";
  constexpr std::int64_t kLimit = 5;
  struct Pass {
    std::vector<int> delivered;  // newest first
    bool full;
  };
  const struct {
    std::string name;
    int entries;
    int firstFileEntries;  // that many go to a first file, the rest to a second
    int otherBootEntries;  // the first ones are of another boot
    bool defaultSource;    // the default journal source (running boot only), else a journal source
    std::string stored;    // "m<i>": that entry's cursor; "": none; else the text itself
    bool vacuumFirstFile;  // the first file is removed before the passes
    std::vector<Pass> passes;
  } cases[] = {
      {"fewer than the limit new", 10, 0, 0, false, "m6", false, {{{9, 8, 7}, false}}},
      {"exactly the limit new",
       10,
       0,
       0,
       false,
       "m4",
       false,
       {{{9, 8, 7, 6, 5}, true}, {{}, false}}},
      {"more than the limit new",
       12,
       0,
       0,
       false,
       "m0",
       false,
       {{{5, 4, 3, 2, 1}, true}, {{10, 9, 8, 7, 6}, true}, {{11}, false}}},
      {"the stored entry vacuumed away",
       12,
       4,
       0,
       false,
       "m2",
       true,
       {{{8, 7, 6, 5, 4}, true}, {{11, 10, 9}, false}}},
      {"another boot, running boot only",
       9,
       0,
       4,
       true,
       "m1",
       false,
       {{{8, 7, 6, 5, 4}, true}, {{}, false}}},
      {"another boot, every boot",
       9,
       0,
       4,
       false,
       "m1",
       false,
       {{{6, 5, 4, 3, 2}, true}, {{8, 7}, false}}},
      {"no stored position: the newest",
       12,
       0,
       0,
       false,
       "",
       false,
       {{{11, 10, 9, 8, 7}, true}, {{}, false}}},
      {"a stored text that is no cursor: the newest",
       7,
       0,
       0,
       false,
       "not a cursor",
       false,
       {{{6, 5, 4, 3, 2}, true}, {{}, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::vector<ExportEntry> entries;
    for (int i = 0; i < c.entries; ++i) {
      entries.push_back({1700000000000000ULL + static_cast<std::uint64_t>(i) * 1000,
                         {{"MESSAGE", "m" + std::to_string(i)}},
                         i < c.otherBootEntries ? kOtherBoot : kBoot});
    }
    const auto split = entries.begin() + c.firstFileEntries;
    if (c.firstFileEntries > 0) writeJournal({entries.begin(), split}, "first.journal");
    writeJournal({split, entries.end()});

    std::map<std::string, std::string> cursorOf;  // message -> cursor
    std::unique_ptr<JournalReader> j = open();
    ASSERT_TRUE(j);
    for (StatusOr<bool> moved = j->next(); moved && *moved; moved = j->next()) {
      JournalEntry e;
      ASSERT_TRUE(j->readEntry(e));
      cursorOf[std::string(e.field("MESSAGE"))] = e.Cursor;
    }
    j.reset();
    ASSERT_EQ(cursorOf.size(), static_cast<std::size_t>(c.entries));
    if (c.vacuumFirstFile) fs::remove(dir_ + "/first.journal");

    Collector collector = Collector::Real();
    collector.openJournal = [this] { return OpenJournalDirectory(dir_, SystemJournalLibrary()); };
    collector.bootIDPath = dir_ + "/boot_id";
    std::ofstream(collector.bootIDPath) << "c6613c60-ae93-4b0a-b39f-05aa0a2c4592\n";
    SourceConfig source;
    source.Kind = "journal";
    const std::vector<SourceConfig> sources =
        c.defaultSource ? std::vector<SourceConfig>{} : std::vector<SourceConfig>{source};
    const std::string id = c.defaultSource ? "default-journal" : sourceStateID(source);
    StateMap state;
    if (!c.stored.empty()) {
      state[id].Cursor = cursorOf.contains(c.stored) ? cursorOf.at(c.stored) : c.stored;
    }
    Context ctx;
    for (const Pass& want : c.passes) {
      CollectResult got = collector.Collect(ctx, kLimit, sources, state);
      ASSERT_FALSE(got.err) << got.err->text();
      std::vector<int> delivered;
      for (const Event& e : decoded(got.events))
        delivered.push_back(std::stoi(e.Message.substr(1)));
      EXPECT_EQ(delivered, want.delivered);
      EXPECT_EQ(got.full, want.full);
      // The position is the last entry walked: after a short pass, the newest.
      const std::string last =
          "m" + std::to_string(want.full ? want.delivered.front() : c.entries - 1);
      EXPECT_EQ(got.state.at(id).Cursor, cursorOf.at(last));
      state = got.state;
    }
  }
}

TEST_F(JournalFilesTest, OpenOfAMissingDirectoryFails) {
  StatusOr<std::unique_ptr<JournalReader>> j =
      OpenJournalDirectory(dir_ + "/missing", SystemJournalLibrary());
  ASSERT_FALSE(j);
  EXPECT_TRUE(strings::HasPrefix(j.error().text(), "failed to open journal: ")) << j.error().text();
  // The system's error number must survive in the error chain beneath the text.
  EXPECT_NE(testutil::ChainErrno(j.error()), 0);
}

TEST(JournalLibrary, NoLoadableNameFailsEveryOperation) {
  JournalLibrary lib({"libquillmere-none.so.0", "libquillmere-none.so"});
  // Asked twice, because a failed load must give the same error again on a later call.
  for (int attempt = 0; attempt < 2; ++attempt) {
    StatusOr<void*> sym = lib.symbol("sd_journal_open");
    ASSERT_FALSE(sym);
    EXPECT_EQ(sym.error().text(), "unable to open a handle to the library");
  }
  StatusOr<std::unique_ptr<JournalReader>> j = OpenLocalJournal(lib);
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error().text(), "unable to open a handle to the library");
}

TEST(JournalLibrary, LaterNamesAreTriedAndMissingSymbolsNamed) {
  // The C library loads but holds no journal functions.
  JournalLibrary lib({"libquillmere-none.so.0", "libc.so.6"});
  StatusOr<void*> sym = lib.symbol("malloc");
  ASSERT_TRUE(sym) << sym.error().text();
  StatusOr<void*> again = lib.symbol("malloc");
  ASSERT_TRUE(again);
  // Both lookups give one address, so asking again is harmless to callers that hold the first
  // pointer.
  EXPECT_EQ(*sym, *again);

  StatusOr<std::unique_ptr<JournalReader>> j = OpenLocalJournal(lib);
  ASSERT_FALSE(j);
  EXPECT_TRUE(strings::HasPrefix(j.error().text(), "error resolving symbol \"sd_journal_open\": "))
      << j.error().text();
  // The prefix takes 23 characters up to the quoted name and 17 for the name with its quotes.
  // Searching from 40 therefore skips that mention and needs a second one in the detail after the
  // colon.
  EXPECT_NE(j.error().text().find("sd_journal_open", 40), std::string::npos) << j.error().text();
}

TEST(JournalLibrary, BinaryDoesNotLinkLibsystemd) {
  const std::string dynamic = runOutput("readelf -d /proc/self/exe 2>&1");
  ASSERT_NE(dynamic.find("(NEEDED)"), std::string::npos) << dynamic;
  EXPECT_EQ(dynamic.find("libsystemd"), std::string::npos) << dynamic;
}

// The handle kept across passes over real journal files: what was written after it was opened
// is read by the next pass, whether the library took it as appended or as another file.
TEST_F(JournalFilesTest, AKeptHandleReadsWhatWasWrittenAfterItWasOpened) {
  writeJournal({{1700000000000001, {{"MESSAGE", "first"}}}});
  KeptJournal kept([&] { return OpenJournalDirectory(dir_, SystemJournalLibrary()); });
  auto newest = [&]() -> std::string {
    StatusOr<std::unique_ptr<JournalReader>> j = kept.open();
    if (!j) return "open: " + j.error().text();
    if (!(*j)->seekTail()) return "seek failed";
    StatusOr<bool> moved = (*j)->previous();
    if (!moved || !*moved) return "no entry";
    JournalEntry entry;
    if (!(*j)->readEntry(entry)) return "read failed";
    return std::string(entry.field("MESSAGE"));
  };
  EXPECT_EQ(newest(), "first");
  EXPECT_EQ(newest(), "first");
  writeJournal({{1700000000000002, {{"MESSAGE", "second"}}}});
  EXPECT_EQ(newest(), "second");
}

}  // namespace
}  // namespace quillmere::logs
