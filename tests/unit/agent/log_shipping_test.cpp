// The log shipping step against a scripted server and a journal held in memory; the fallback
// log files live in a temporary directory, so nothing of the host is read.
#include "agent/log_shipping.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "../common/temp_dir.h"
#include "client/errors.h"
#include "common/json.h"
#include "common/state_dir.h"
#include "common/strings.h"
#include "log_capture.h"
#include "logs/collector.h"
#include "logs/journal.h"
#include "logs/source_config.h"
#include "logs/store.h"
#include "logs/store/files.h"

namespace quillmere::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using logs::SourceConfig;
using test::LogCapture;
using test::TempDir;

// The boot_id file that SetUp writes holds this same ID with dashes. journalEntry() puts the
// undashed form into _BOOT_ID, so its entries belong to the boot the collector takes as running.
// Change both together.
constexpr const char* kBootID = "c6613c60ae934b0ab39f05aa0a2c4592";
// Three delays mean one first attempt and three retries. That is why tests which want a send to
// fail for good with a 503 queue four answers, and why they then find four entries in sent_.
constexpr std::array<std::chrono::milliseconds, 3> kFastDelays{1ms, 1ms, 1ms};

// Every entry is visible whatever the matches: the tests give all of them the running boot.
class MemoryJournal final : public logs::JournalReader {
 public:
  // Keeps a reference, not a copy: the vector must outlive the reader, and entries pushed onto it
  // later become visible to a reader that is already open.
  explicit MemoryJournal(const std::vector<logs::JournalEntry>& entries) : entries_(entries) {}
  Status addMatch(std::string_view) override { return {}; }
  // Stands one past the newest entry, so the next previous() lands on the newest: with three
  // entries pos_ becomes 3, then 2. No entry can be read until that step has been made.
  Status seekTail() override {
    pos_ = entries_.size();
    return {};
  }
  // Returns false at the oldest entry and leaves the position there, so a backward walk ends
  // without pos_ wrapping below zero.
  StatusOr<bool> previous() override {
    if (pos_ == 0) return false;
    --pos_;
    return true;
  }
  // Only a cursor the journal holds is found; any other text is no cursor.
  Status seekCursor(const std::string& cursor) override {
    // Matches the whole cursor text. If nothing matches, the call fails with EINVAL before pos_ or
    // landOnPos_ is touched, so the reader stays where it was.
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const logs::JournalEntry& e) { return e.Cursor == cursor; });
    if (it == entries_.end()) return Fail(Error::FromErrno(EINVAL, "failed to seek to cursor"));
    pos_ = static_cast<std::size_t>(it - entries_.begin());
    landOnPos_ = true;
    return {};
  }
  // The first step after seekCursor() returns the entry sought itself, later ones move on by one:
  // after a seek to index 2, two calls give 2 and then 3. At the end pos_ is left alone, so the
  // last entry remains the current one.
  StatusOr<bool> next() override {
    const std::size_t i = landOnPos_ ? pos_ : pos_ + 1;
    landOnPos_ = false;
    if (i >= entries_.size()) return false;
    pos_ = i;
    return true;
  }
  // Copies the current entry without a range check. It may be called only after previous() or
  // next() has returned true; straight after seekTail() pos_ equals the size and there is nothing
  // to read.
  Status readEntry(logs::JournalEntry& entry) override {
    entry = entries_[pos_];
    return {};
  }

 private:
  // Refers to the fixture's journal_, which is how entries added between two cycles reach the
  // reader.
  const std::vector<logs::JournalEntry>& entries_;
  std::size_t pos_ = 0;
  bool landOnPos_ = false;  // after a seek, the next step forward lands on pos_ itself
};

// The text is the status line without its prefix: errors built here read "remote status 503
// Service Unavailable" when the tests compare them.
Error status(int code, const char* text) { return client::MakeHTTPStatusError(code, text); }

// A file that can't be opened reads as an empty string, so a missing file shows up as a failed
// comparison and not as an exception.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Truncates and rewrites the file in place, so an existing path keeps the same underlying file.
// The temporary stream is closed at the end of the statement, which puts the content on disk
// before the next ship() reads it.
void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// The "source_name" members of a sent batch, in order.
std::vector<std::string> sourceNames(const std::string& batch) {
  // Text that doesn't parse records a test failure and gives an empty list. An event without the
  // member gives an empty name, so it still takes its place in the comparison.
  std::vector<std::string> out;
  StatusOr<json::Value> parsed = json::Parse(batch);
  EXPECT_TRUE(parsed && parsed->is_array()) << batch;
  if (!parsed) return out;
  for (const json::Value& e : *parsed) out.push_back(e.value("source_name", ""));
  return out;
}

// Takes the regular files directly inside dir, whatever their extension, and doesn't descend:
// files quarantined under spool/rejected are not counted as spooled. A directory that doesn't
// exist gives an empty list.
std::vector<std::string> jsonFilesIn(const std::string& dir) {
  std::vector<std::string> out;
  if (!fs::is_directory(dir)) return out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.is_regular_file()) out.push_back(entry.path().string());
  }
  // Directory iteration has no defined order. Sorting by path lets tests index the result and take
  // back() as the file with the greatest name.
  std::sort(out.begin(), out.end());
  return out;
}

// Runs shipLogs() against fakes whose behaviour is set through the members below: a test fills the
// sources, journal, errors or answers, calls ship(), then looks at sent_, the spool and the state
// file. Googletest builds a new fixture for each test, so nothing carries over between tests,
// while several ship() calls within one test share the state directory and so act as successive
// cycles.
class ShipLogsTest : public ::testing::Test {
 protected:
  // The dependencies capture this and read the members when they are called, so a test can change
  // the members after SetUp, even between two cycles, without setting the dependencies again.
  void SetUp() override {
    cfg_.StateDir = root_ / "state";
    cfg_.ServerID = "42";
    // Well above the number of lines the tests write, so the event count doesn't cut a batch
    // unless a test lowers this value.
    cfg_.LogBatchSize = 500;
    // The server's file sources below live in the test's own log directory.
    cfg_.LogFileRoots = std::vector<std::string>{root_ / "log"};
    // Creating the spool also creates the state directory above it, into which some tests write
    // state files before the first cycle.
    fs::create_directories(cfg_.LogSpoolDir());
    fs::create_directories(root_ / "log");
    // Dashes and a line end, unlike the field in the journal entries: the two agree only once the
    // ID has been brought to one form.
    writeFile(root_ / "boot_id", "c6613c60-ae93-4b0a-b39f-05aa0a2c4592\n");

    // Serves as the server's answer about sources; an error set in fetchError_ wins over whatever
    // serverSources_ holds.
    deps_.fetchLogConfig =
        [this](const Context&) -> StatusOr<std::vector<client::LogSourceConfig>> {
      // Counted before the error check, so failed fetches count too and zero proves that the step
      // didn't get as far as asking.
      ++fetches_;
      if (fetchError_) return Fail(*fetchError_);
      return serverSources_;
    };
    // Records each attempt, refused ones included, and then uses up one queued answer. An empty
    // queue means delivered, so tests queue failures only; one that queues fewer failures than
    // there are attempts sees a later attempt succeed.
    deps_.sendLogBatch = [this](const Context&, std::string_view batch) -> Status {
      sent_.emplace_back(batch);
      if (answers_.empty()) return {};
      Error e = answers_.front();
      answers_.pop_front();
      return Fail(e);
    };
    deps_.retryDelays = kFastDelays;
    deps_.collector.bootIDPath = root_ / "boot_id";
    // Each opening gives a new reader over the same journal_, so a position can pass from one
    // reader to the next only through the cursor that was stored.
    deps_.collector.openJournal = [this]() -> StatusOr<std::unique_ptr<logs::JournalReader>> {
      if (journalError_) return Fail(*journalError_);
      return std::make_unique<MemoryJournal>(journal_);
    };
    // Replaces the real system paths with files under the test's log directory, so no log of the
    // host is read.
    deps_.fallbackSources.clear();
    for (const char* name : {"auth.log", "secure", "syslog", "messages"}) {
      // The growing size serves as the index: the first round copies default 0, the second default
      // 1, and so on. Parser and category therefore stay those of the real list, and the names in
      // the loop must keep that list's order.
      SourceConfig s = defaultFileFallbackSources()[deps_.fallbackSources.size()];
      s.FilePath = s.Name = path(name);
      deps_.fallbackSources.push_back(s);
    }
    // Uses now_ instead of the real clock, so a test moves the notice's time by adding to now_ and
    // needn't wait.
    deps_.noEventsNotice = [this](std::size_t count) { return notice_.maybeLog(count, now_); };
  }
  std::string path(const std::string& name) const { return root_ / ("log/" + name); }

  // Also writes the file, with one line "<name> line", and truncates what was there. A test that
  // wants other content must write it after this call.
  client::LogSourceConfig serverFile(const std::string& name) {
    writeFile(path(name), name + " line\n");
    client::LogSourceConfig s;
    s.Kind = "file";
    s.Name = name;
    s.FilePath = path(name);
    return s;
  }
  // Writes its file as serverFile() does. The setting has three states: absent, true and false,
  // and the tests expect absent to count as enabled.
  config::LogSource localFile(const std::string& name, std::optional<bool> enabled) {
    writeFile(path(name), name + " line\n");
    config::LogSource s;
    s.Kind = "file";
    s.Name = name;
    s.FilePath = path(name);
    s.Enabled = enabled;
    return s;
  }
  // The number goes into both cursor and message, so a test can tell which entry was sent and
  // which was committed. All entries carry the same time, so their order can come only from their
  // place in the journal.
  logs::JournalEntry journalEntry(int i) {
    logs::JournalEntry e;
    e.Cursor = "s=x;i=" + std::to_string(i);
    e.RealtimeMicros = 1700000000000000ULL;
    e.Fields = {{"MESSAGE", "entry " + std::to_string(i)}, {"_BOOT_ID", kBootID}};
    return e;
  }

  // One cycle of the step. counts_ is passed again without being cleared, since the step is
  // expected to overwrite what the cycle before left in it.
  Status ship() { return shipLogs(ctx_, deps_, cfg_, counts_); }
  // The raw bytes, for checks that a failed cycle left the file exactly as it was; a missing file
  // gives an empty string.
  std::string stateFile() const { return readFile(statedir::LogStatePath(cfg_.StateDir)); }

  // Declared first and so destroyed last: the directory outlives the dependencies and whatever
  // they may still hold open in it.
  TempDir root_;
  config::Config cfg_;
  LogShippingDeps deps_;
  Context ctx_;
  std::vector<client::LogSourceConfig> serverSources_;
  std::optional<Error> fetchError_;
  int fetches_ = 0;
  // Failures for the coming sends, taken from the front, one per attempt and not one per batch.
  std::deque<Error> answers_;
  // Owned copies of the bytes, since the sender is handed only a view.
  std::vector<std::string> sent_;
  std::vector<logs::JournalEntry> journal_;
  std::optional<Error> journalError_;
  NoEventsNotice notice_;
  ShippingCounts counts_;
  // The time given to the notice. It stands still unless a test moves it.
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
};

// l2 is left out because it is switched off explicitly, while l1, with no setting, is taken. The
// state then holds four positions, one for each source that was read.
TEST_F(ShipLogsTest, ServerSourcesFirstThenEnabledLocalOnes) {
  serverSources_ = {serverFile("s1"), serverFile("s2")};
  cfg_.LogSources = {localFile("l1", std::nullopt), localFile("l2", false), localFile("l3", true)};
  ASSERT_TRUE(ship());
  ASSERT_EQ(sent_.size(), 1U);
  EXPECT_EQ(sourceNames(sent_[0]), (std::vector<std::string>{"s1", "s2", "l1", "l3"}));
  StatusOr<logs::StateMap> state = logs::ReadState(statedir::LogStatePath(cfg_.StateDir));
  ASSERT_TRUE(state);
  EXPECT_EQ(state->size(), 4U);
}

// The store says why it set the stored positions aside; the cycle says it once, and collects
// afresh. The cases run in order: each cycle leaves the signature of these sources behind.
TEST_F(ShipLogsTest, PositionsOfOtherSourcesAreSetAsideAndThatIsSaidOnce) {
  serverSources_ = {serverFile("s1")};
  const std::string signatureFile = statedir::LogSourcesPath(cfg_.StateDir);
  enum class Signature { Missing, OfOtherSources, AsTheLastCycleLeftIt };
  struct Case {
    const char* name;
    Signature signature;
    std::vector<std::string> logged;
  };
  const std::vector<Case> cases = {
      {"stored positions without a signature",
       Signature::Missing,
       {"log state signature missing; resetting per-source state for fresh collection"}},
      {"the signature of other sources",
       Signature::OfOtherSources,
       {"log sources changed; resetting per-source state for fresh collection"}},
      {"the signature of these sources", Signature::AsTheLastCycleLeftIt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The key "gone" belongs to no current source, so whether it is still there after the cycle
    // shows if the stored positions were kept or set aside.
    writeFile(statedir::LogStatePath(cfg_.StateDir), R"({"gone":{"cursor":"c"}})");
    // In the first case no cycle has run yet and there may be nothing to remove; fs::remove then
    // just returns false.
    if (c.signature == Signature::Missing) fs::remove(signatureFile);
    if (c.signature == Signature::OfOtherSources) writeFile(signatureFile, std::string(64, '0'));
    // Lives for one round of the loop, so lines() holds what this case logged and nothing from the
    // case before.
    LogCapture captured;
    ASSERT_TRUE(ship());
    // Compares the full list, so a message logged twice, or any other line, fails the case too.
    EXPECT_EQ(captured.lines(), c.logged);
    StatusOr<logs::StateMap> state = logs::ReadState(statedir::LogStatePath(cfg_.StateDir));
    ASSERT_TRUE(state) << state.error().text();
    EXPECT_EQ(state->contains("gone"), c.logged.empty());
  }
}

// The root restriction binds sources named by the server, not those of the local configuration:
// both entries lead to the same file and only the local one delivers it. The refusal doesn't fail
// the cycle, because other sources gathered events.
TEST_F(ShipLogsTest, ServerNamedFileOutsideTheRootsIsRefusedButALocalOneIsRead) {
  writeFile(root_ / "secret", "secret line\n");
  client::LogSourceConfig outside;
  outside.Kind = "file";
  outside.Name = "outside";
  // The text of this path begins with the permitted root, yet it climbs out of it, so a plain
  // prefix comparison would let it through.
  outside.FilePath = path("../secret");
  serverSources_ = {serverFile("s1"), outside};
  config::LogSource local;
  local.Kind = "file";
  local.Name = "local";
  local.FilePath = root_ / "secret";
  cfg_.LogSources = {local};
  ASSERT_TRUE(ship());
  ASSERT_EQ(sent_.size(), 1U);
  EXPECT_EQ(sourceNames(sent_[0]), (std::vector<std::string>{"s1", "local"}));
}

TEST_F(ShipLogsTest, PassThatFailsWithNothingGatheredStillKeepsWhatTheOtherSourcesPassed) {
  // A source that fails every cycle (here: refused) must not make the others read the same
  // bytes again each cycle: a long run of lines without events would never be got past.
  client::LogSourceConfig refused;
  refused.Kind = "file";
  refused.FilePath = root_ / "elsewhere.log";
  writeFile(refused.FilePath, "elsewhere line\n");
  serverSources_ = {serverFile("s1"), refused};
  // Has to come after serverFile(), which writes a line of its own. Three empty lines are three
  // bytes without an event, so the pass gathers nothing and still has an offset of 3 to keep.
  writeFile(path("s1"), "\n\n\n");
  Status got = ship();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "collect file source " + refused.FilePath +
                                    ": log file outside log_file_roots: " + refused.FilePath);
  StatusOr<logs::StateMap> state = logs::ReadState(statedir::LogStatePath(cfg_.StateDir));
  ASSERT_TRUE(state) << state.error().text();
  // One position only: the refused source leaves none behind.
  ASSERT_EQ(state->size(), 1U);
  EXPECT_EQ(state->begin()->second.Offset, 3);

  // The first three bytes stay the same, so the stored offset 3 points exactly at "new". The
  // refused source is still configured, but this time something was gathered and the cycle
  // succeeds.
  writeFile(path("s1"), "\n\n\nnew\n");
  ASSERT_TRUE(ship());
  ASSERT_EQ(sent_.size(), 1U);
  EXPECT_EQ(sourceNames(sent_[0]), std::vector<std::string>{"s1"});
}

TEST_F(ShipLogsTest, ServerNamedFilesMustLieUnderVarLogByDefault) {
  // Without a configured list the built-in root applies, and the test's directory lies outside it.
  // The error must not be retriable, since trying again can't change where the file lies.
  cfg_.LogFileRoots.reset();
  serverSources_ = {serverFile("s1")};
  Status got = ship();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "collect file source " + path("s1") +
                                    ": log file outside log_file_roots: " + path("s1"));
  EXPECT_FALSE(client::IsRetriable(got.error()));
  EXPECT_TRUE(sent_.empty());
}

// An empty list is a valid answer, unlike a failed fetch: it selects the default journal, and the
// local sources are not used as a fallback.
TEST_F(ShipLogsTest, EmptyServerAnswerLeavesLocalSourcesOutAndReadsTheJournal) {
  cfg_.LogSources = {localFile("l1", std::nullopt)};
  journal_ = {journalEntry(1)};
  ASSERT_TRUE(ship());
  ASSERT_EQ(sent_.size(), 1U);
  EXPECT_EQ(sourceNames(sent_[0]), std::vector<std::string>{"journal"});
}

TEST_F(ShipLogsTest, FetchFailureFallsBackToLocalSourcesOrEndsTheCycle) {
  fetchError_ = status(503, "503 Service Unavailable");
  {
    // The inner scope puts standard error back before the second capture starts. With no local
    // sources the fetch error itself is the result, still retriable, and no state file is written.
    LogCapture logs;
    Status got = ship();
    EXPECT_FALSE(got);
    EXPECT_EQ(got.error().text(), "remote status 503 Service Unavailable");
    EXPECT_TRUE(client::IsRetriable(got.error()));
    EXPECT_TRUE(sent_.empty());
    EXPECT_FALSE(fs::exists(statedir::LogStatePath(cfg_.StateDir)));
  }
  cfg_.LogSources = {localFile("l1", std::nullopt)};
  // The fetch still fails, so this source must not turn up in the batch; it shows that the
  // fallback uses the local list alone.
  serverSources_ = {serverFile("s1")};
  LogCapture logs;
  ASSERT_TRUE(ship());
  EXPECT_TRUE(
      logs.has("log config fetch failed; using local log_sources fallback: remote "
               "status 503 Service Unavailable"));
  ASSERT_EQ(sent_.size(), 1U);
  EXPECT_EQ(sourceNames(sent_[0]), std::vector<std::string>{"l1"});
}

TEST_F(ShipLogsTest, UnavailableJournalFallsBackToTheLogFiles) {
  journalError_ = Error("unable to open a handle to the library");
  // The host name web1 is expected to be parsed out of this line, while the category "auth" comes
  // from the fallback source set for auth.log.
  writeFile(path("auth.log"), "Jan  2 03:04:05 web1 sshd[9]: Failed password for bob\n");
  LogCapture logs;
  ASSERT_TRUE(ship());
  EXPECT_TRUE(
      logs.has("default journald collection failed; falling back to file monitors: "
               "unable to open a handle to the library"));
  // A journal that can't be opened and a fallback that finds events must not also be reported as a
  // journal without events.
  EXPECT_FALSE(logs.has("yielded no events"));
  ASSERT_EQ(sent_.size(), 1U);
  StatusOr<json::Value> batch = json::Parse(sent_[0]);
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->size(), 1U);
  EXPECT_EQ((*batch)[0].value("category", ""), "auth");
  EXPECT_EQ((*batch)[0].value("hostname", ""), "web1");
}

TEST_F(ShipLogsTest, NothingAnywhereLogsTheNoticeAndTheProbe) {
  journalError_ = Error("unable to open a handle to the library");
  // Present but empty, so the probe reports 0 bytes for it, while the other three files don't
  // exist and are reported as missing.
  writeFile(path("auth.log"), "");
  LogCapture logs;
  ASSERT_TRUE(ship());
  EXPECT_TRUE(sent_.empty());
  const std::string text = logs.text();
  const std::vector<std::string> expected = {
      "default journald collection failed; falling back to file monitors: unable to open a "
      "handle to the library",
      "default journald yielded no events; trying file monitors",
      "log shipping: no events collected (default journald (current boot))",
      "log shipping file fallback probe: " + path("auth.log") + ": 0 bytes readable; " +
          path("secure") + ": missing; " + path("syslog") + ": missing; " + path("messages") +
          ": missing",
  };
  // Each search starts behind the previous match, so the messages must appear in the listed order
  // and not merely somewhere in the log.
  std::size_t at = 0;
  for (const std::string& line : expected) {
    std::size_t found = text.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\nin:\n" << text;
    at = found + line.size();
  }
}

// The minute runs from the last notice that was logged: after t0 the calls at 30 s and 59 s are
// refused and the one at exactly 60 s passes. That starts a new minute, so 90 s is refused and 121
// s, 61 s later, passes. The source count picks the wording: 0 names the default journal, 2 the
// configured sources.
TEST(NoEventsNotice, AtMostOnceAMinuteOnTheMonotonicClock) {
  NoEventsNotice notice;
  const auto t0 = std::chrono::steady_clock::now();
  LogCapture logs;
  EXPECT_TRUE(notice.maybeLog(0, t0));
  EXPECT_FALSE(notice.maybeLog(0, t0 + 30s));
  EXPECT_FALSE(notice.maybeLog(2, t0 + 59s));
  EXPECT_TRUE(notice.maybeLog(2, t0 + 60s));
  EXPECT_FALSE(notice.maybeLog(0, t0 + 90s));
  EXPECT_TRUE(notice.maybeLog(0, t0 + 121s));
  const std::string text = logs.text();
  EXPECT_NE(text.find("log shipping: no events collected (default journald (current boot))\n"),
            std::string::npos);
  EXPECT_NE(text.find("log shipping: no events collected (configured sources)\n"),
            std::string::npos);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
}

TEST_F(ShipLogsTest, ConfiguredSourcesWithoutEventsLogTheNoticeOnly) {
  serverSources_ = {serverFile("s1")};
  writeFile(path("s1"), "");
  LogCapture logs;
  ASSERT_TRUE(ship());
  // Still within the minute, so the second cycle stays quiet and one line is left over from two
  // cycles.
  now_ += 30s;
  ASSERT_TRUE(ship());
  const std::string text = logs.text();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_TRUE(logs.has("log shipping: no events collected (configured sources)"));
  // The probe describes the fallback files, which play no part when sources are configured.
  EXPECT_FALSE(logs.has("probe"));
}

TEST_F(ShipLogsTest, FailedSendIsSpooledAndSentFirstInTheNextCycle) {
  serverSources_ = {serverFile("s1")};
  // A known content to compare with: if the failed cycle wrote any position, the file would no
  // longer read "{}".
  writeFile(statedir::LogStatePath(cfg_.StateDir), "{}");
  for (int i = 0; i < 4; ++i) answers_.push_back(status(503, "503 Service Unavailable"));
  Status got = ship();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "remote status 503 Service Unavailable");
  ASSERT_EQ(sent_.size(), 4U);
  // Retries must send the same bytes, and the spooled file below must hold them too.
  for (const std::string& attempt : sent_) EXPECT_EQ(attempt, sent_[0]);
  std::vector<std::string> spooled = jsonFilesIn(cfg_.LogSpoolDir());
  ASSERT_EQ(spooled.size(), 1U);
  EXPECT_EQ(readFile(spooled[0]), sent_[0]);
  EXPECT_EQ(stateFile(), "{}");

  // Next cycle: the spooled bytes go first, then the same line is collected again.
  ASSERT_TRUE(ship());
  // Four failed attempts, one send of the spooled batch and one of the fresh batch. Because the
  // position wasn't committed, the line reaches the server twice: a failure may cause a repeat but
  // not a loss.
  ASSERT_EQ(sent_.size(), 6U);
  EXPECT_EQ(sent_[4], sent_[0]);
  EXPECT_EQ(sourceNames(sent_[5]), std::vector<std::string>{"s1"});
  EXPECT_TRUE(jsonFilesIn(cfg_.LogSpoolDir()).empty());
  EXPECT_NE(stateFile(), "{}");
}

// The configuration's bounds reach the pass: every batch stays within its byte budget and
// every line within its text bound, and the cycles together send every line once, in order,
// from one memory kept for all of them.
TEST_F(ShipLogsTest, TheConfiguredBoundsShapeEveryBatch) {
  client::LogSourceConfig source = serverFile("big");
  std::string lines;
  for (int i = 0; i < 40; ++i)
    lines += "line " + std::to_string(i) + " " + std::string(100, 'x') + "\n";
  writeFile(path("big"), lines);
  serverSources_ = {source};
  // The memory created below is given the same budget. Each line here is over 100 bytes and is to
  // be cut to 32, so both limits come into play and the 40 lines need several cycles.
  cfg_.LogBatchMaxBytes = 2048;
  cfg_.LogMaxEventBytes = 32;
  logs::BatchMemory memory(static_cast<std::size_t>(cfg_.LogBatchMaxBytes));
  deps_.collector.batchMemory = &memory;
  std::vector<std::string> raws;
  // The limit on cycles ends the loop even if a cycle brings no lines; the size check after it
  // then reports the shortfall.
  for (int cycle = 0; cycle < 40 && raws.size() < 40; ++cycle) {
    const std::size_t before = sent_.size();
    ASSERT_TRUE(ship());
    ASSERT_EQ(sent_.size(), before + 1);
    EXPECT_LE(sent_.back().size(), 2048U);
    StatusOr<json::Value> batch = json::Parse(sent_.back());
    ASSERT_TRUE(batch && batch->is_array());
    // Within a batch the newest event comes first, so reading it backwards restores the order of
    // the file across all cycles.
    for (auto it = batch->rbegin(); it != batch->rend(); ++it) {
      raws.push_back((*it)["raw"].get<std::string>());
      EXPECT_EQ((*it)["fields"]["truncated"].get<std::string>(),
                std::to_string(6 + std::to_string(raws.size() - 1).size() + 100));
    }
  }
  ASSERT_EQ(raws.size(), 40U);
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(raws[static_cast<std::size_t>(i)],
              ("line " + std::to_string(i) + " " + std::string(100, 'x')).substr(0, 32));
  }
  // After all cycles the memory still keeps a block of the budget's size, neither grown nor
  // dropped.
  EXPECT_EQ(memory.keptBytes(), 2048U);
}

// What the run keeps serves cycle after cycle: the batches of cycles without a rotation are
// written into the one block it keeps, and a file unlinked and replaced between two cycles is
// finished through the descriptor kept from the cycle before, which nothing left in the
// directory could find.
TEST_F(ShipLogsTest, TheRunsKeptStateCarriesTheBlockAndTheFollowedFilesFromCycleToCycle) {
  cfg_.LogBatchMaxBytes = 4096;
  logs::KeptAcrossPasses kept(4096, deps_.collector.openJournal);
  // Assigning a new collector replaces all of its settings, so the test's boot ID path is saved
  // here and put back afterwards; without it the collector would not use the test's file.
  const std::string bootIDPath = deps_.collector.bootIDPath;
  deps_.collector = logs::Collector::Real(kept);
  deps_.collector.bootIDPath = bootIDPath;
  std::vector<std::string_view> inMemory;
  // Keeps the view next to the copy in order to compare addresses later. The bytes behind it must
  // not be read after the send, since later cycles write into the same block.
  deps_.sendLogBatch = [&](const Context&, std::string_view batch) -> Status {
    sent_.emplace_back(batch);
    inMemory.push_back(batch);
    return {};
  };
  serverSources_ = {serverFile("auth")};
  ASSERT_TRUE(ship());
  // Appending keeps the same file, so the second cycle goes on from the stored offset and sends
  // just this line.
  std::ofstream(path("auth"), std::ios::app) << "the second cycle's\n";
  ASSERT_TRUE(ship());
  ASSERT_EQ(kept.batchMemory.keptBytes(), 4096U);
  // Borrows the kept block to learn its address range; asking for one byte is enough to be handed
  // it. Both batches must lie wholly within that range.
  logs::BatchMemory::Block block = kept.batchMemory.take(1);
  ASSERT_EQ(inMemory.size(), 2U);
  for (const std::string_view batch : inMemory) {
    EXPECT_GE(batch.data(), block.data.get()) << "sent from another block than the kept one";
    EXPECT_LE(batch.data() + batch.size(), block.data.get() + block.capacity);
  }
  // Must happen before the next cycle, which would otherwise find no kept block. After the move
  // the local variable no longer owns the memory.
  kept.batchMemory.giveBack(std::move(block));

  std::ofstream(path("auth"), std::ios::app) << "written before the rotation\n";
  // Removing and writing again creates a different file under the same path. The line appended
  // just before now exists only in the unlinked file, reachable through a descriptor that is still
  // open.
  fs::remove(path("auth"));
  writeFile(path("auth"), "written after the rotation\n");
  ASSERT_TRUE(ship());
  std::vector<std::string> raws;
  for (const std::string& batch : sent_) {
    StatusOr<json::Value> parsed = json::Parse(batch);
    ASSERT_TRUE(parsed && parsed->is_array()) << batch;
    for (const json::Value& e : *parsed) raws.push_back(e.value("raw", ""));
  }
  // The third batch carries both files' lines, newest first, so the line from the new file stands
  // before the one from the old file.
  EXPECT_EQ(raws, (std::vector<std::string>{"auth line", "the second cycle's",
                                            "written after the rotation",
                                            "written before the rotation"}));
}

TEST_F(ShipLogsTest, CountsTheEventsItDeliveredAndTheSpooledBatchesSentAgain) {
  serverSources_ = {serverFile("s1"), serverFile("s2")};
  for (int i = 0; i < 4; ++i) answers_.push_back(status(503, "503 Service Unavailable"));
  ASSERT_FALSE(ship());
  EXPECT_EQ(counts_.eventsShipped, 0);
  EXPECT_EQ(counts_.spooledBatchesSent, 0);
  // A batch that was not delivered is freed all the same: its bytes count once.
  ASSERT_EQ(sent_.size(), 4U);
  // Four attempts were made, but the batch is counted once, by its own size.
  EXPECT_EQ(counts_.batchBytes, sent_[0].size());

  // The spooled batch goes again, then the same two lines are collected and sent afresh.
  writeFile(cfg_.LogSpoolDir() + "/1.json", "[]");
  sent_.clear();
  ASSERT_TRUE(ship());
  // Two events from the fresh batch; the lines inside the spooled batch are not added. The two
  // spooled batches are the one left by the failed cycle and the extra 1.json, and together with
  // the fresh batch they make three sends whose bytes all count.
  EXPECT_EQ(counts_.eventsShipped, 2);
  EXPECT_EQ(counts_.spooledBatchesSent, 2);
  ASSERT_EQ(sent_.size(), 3U);
  EXPECT_EQ(counts_.batchBytes, sent_[0].size() + sent_[1].size() + sent_[2].size());

  // Nothing new: nothing counted, whatever the call before counted.
  ASSERT_TRUE(ship());
  EXPECT_EQ(counts_.eventsShipped, 0);
  EXPECT_EQ(counts_.spooledBatchesSent, 0);
  EXPECT_EQ(counts_.batchBytes, 0U);
}

// The numbers of the journal entries in a sent batch ("entry N"), in the batch's order.
std::vector<int> entryNumbers(const std::string& batch) {
  // Expects messages as journalEntry() writes them: "entry " is six characters, so "entry 12"
  // gives 12.
  std::vector<int> out;
  StatusOr<json::Value> parsed = json::Parse(batch);
  EXPECT_TRUE(parsed && parsed->is_array()) << batch;
  if (!parsed) return out;
  for (const json::Value& e : *parsed)
    out.push_back(std::stoi(e.value("message", "x 0").substr(6)));
  return out;
}

// A pass that fills its batch is sent, and the next one runs at once, until a pass comes back
// short, half the interval is spent or a send fails; each batch is one POST of at most the
// limit (newest first), and its positions are committed once it is delivered.
TEST_F(ShipLogsTest, FullPassesFollowEachOtherUntilOneComesBackShort) {
  using Posts = std::vector<std::vector<int>>;
  // Half of the 30 s interval is 15 s. A clock that moves 16 s per reading is past that after the
  // first pass, one that moves 8 s after the second, and one that stands still leaves the passes
  // to end on a short batch. Entries within a batch run newest first, but the batches themselves
  // start from the oldest: 1 to 4, then 5 to 8.
  const struct {
    std::string name;
    int fresh;           // entries new since the stored cursor
    int secondsPerLook;  // how far the clock moves each time the step reads it
    int failingPost;     // the first POST that fails with 503 on every attempt (0: none)
    Posts posts;         // the batches sent, attempts of one batch once
    int committed;       // the entry whose cursor the state file holds
  } cases[] = {
      {"fewer than a batch", 3, 0, 0, {{3, 2, 1}}, 3},
      {"exactly a batch: the next pass finds nothing", 4, 0, 0, {{4, 3, 2, 1}}, 4},
      {"three batches", 10, 0, 0, {{4, 3, 2, 1}, {8, 7, 6, 5}, {10, 9}}, 10},
      {"the budget spent by the first pass", 10, 16, 0, {{4, 3, 2, 1}}, 4},
      {"the budget spent by the second pass", 10, 8, 0, {{4, 3, 2, 1}, {8, 7, 6, 5}}, 8},
      {"a failed send ends the step", 10, 0, 2, {{4, 3, 2, 1}, {8, 7, 6, 5}}, 4},
  };
  cfg_.SyncIntervalSeconds = 30;
  cfg_.LogBatchSize = 4;
  std::chrono::steady_clock::time_point clock;
  std::chrono::seconds look{0};
  deps_.now = [&] { return clock += look; };
  std::size_t posts = 0;
  std::size_t failingPost = 0;
  deps_.sendLogBatch = [&](const Context&, std::string_view batch) -> Status {
    // Compares with the last attempt before adding this one: the same bytes again are a retry and
    // not a new batch. Once the failing number is reached, all later attempts fail as well, so the
    // retries can't rescue the batch.
    if (sent_.empty() || sent_.back() != batch) ++posts;
    sent_.emplace_back(batch);
    if (failingPost != 0 && posts >= failingPost)
      return Fail(status(503, "503 Service Unavailable"));
    return {};
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears cursor, signature and spool, so a batch left by a failed case can't be drained in the
    // next one; the empty spool must then exist again.
    fs::remove_all(cfg_.StateDir);
    fs::create_directories(cfg_.LogSpoolDir());
    // The preparing cycle must run with a clock that stands still and a sender that works,
    // whatever the case before had set.
    look = std::chrono::seconds(0);
    failingPost = 0;
    journal_ = {journalEntry(0)};
    ASSERT_TRUE(ship());  // the first pass of the source: its cursor at entry 0
    for (int i = 1; i <= c.fresh; ++i) journal_.push_back(journalEntry(i));

    look = std::chrono::seconds(c.secondsPerLook);
    failingPost = static_cast<std::size_t>(c.failingPost);
    // Reset together with sent_: the counter decides what a new batch is by looking at the last
    // entry there.
    posts = 0;
    sent_.clear();
    Status got = ship();
    EXPECT_EQ(bool(got), c.failingPost == 0) << (got ? "" : got.error().text());

    // Folds neighbouring attempts of the same batch into one. In the failing case five sends, one
    // delivered and four refused, become two batches.
    Posts batches;
    for (const std::string& batch : sent_) {
      if (batches.empty() || batches.back() != entryNumbers(batch)) {
        batches.push_back(entryNumbers(batch));
      }
    }
    EXPECT_EQ(batches, c.posts);
    StatusOr<logs::StateMap> state = logs::ReadState(statedir::LogStatePath(cfg_.StateDir));
    ASSERT_TRUE(state);
    EXPECT_EQ(state->at("default-journal").Cursor, "s=x;i=" + std::to_string(c.committed));
    // The new entries are numbered from 1, so the number of the last committed entry is also the
    // number delivered: 8 after two full batches, 4 when the second one fails.
    EXPECT_EQ(counts_.eventsShipped, c.committed);
    // The batch that failed waits in the spool, and the next step sends it first.
    EXPECT_EQ(jsonFilesIn(cfg_.LogSpoolDir()).size(), c.failingPost == 0 ? 0U : 1U);
  }
}

// A stop requested while the step runs its passes ends it after the pass under way, whose
// batch is delivered and committed.
TEST_F(ShipLogsTest, AStopEndsThePassesBetweenTwo) {
  cfg_.SyncIntervalSeconds = 30;
  cfg_.LogBatchSize = 4;
  // Prepares the cursor at entry 0; the ten entries added afterwards would fill three batches of
  // at most four.
  journal_ = {journalEntry(0)};
  ASSERT_TRUE(ship());
  for (int i = 1; i <= 10; ++i) journal_.push_back(journalEntry(i));
  deps_.sendLogBatch = [&](const Context&, std::string_view batch) -> Status {
    sent_.emplace_back(batch);
    // Cancels from inside the send, while the first pass is under way. The sender still reports
    // success, so that batch must be committed, and the step returns success although six entries
    // remain.
    ctx_.cancel();
    return {};
  };
  sent_.clear();
  ASSERT_TRUE(ship());
  ASSERT_EQ(sent_.size(), 1U);
  EXPECT_EQ(entryNumbers(sent_[0]), (std::vector<int>{4, 3, 2, 1}));
  StatusOr<logs::StateMap> state = logs::ReadState(statedir::LogStatePath(cfg_.StateDir));
  ASSERT_TRUE(state);
  EXPECT_EQ(state->at("default-journal").Cursor, "s=x;i=4");
}

// The spool is drained before the sources are even fetched. A server that doesn't take the old
// batch ends the cycle there, with the batch still in the spool.
TEST_F(ShipLogsTest, DrainFailureCollectsNothing) {
  writeFile(cfg_.LogSpoolDir() + "/100.json", "[]");
  for (int i = 0; i < 4; ++i) answers_.push_back(status(503, "503 Service Unavailable"));
  Status got = ship();
  ASSERT_FALSE(got);
  EXPECT_EQ(fetches_, 0);
  EXPECT_EQ(jsonFilesIn(cfg_.LogSpoolDir()).size(), 1U);
}

TEST_F(ShipLogsTest, StateIsWrittenAfterASendOrAnEmptyPassButNotAfterAFailure) {
  serverSources_ = {serverFile("s1")};
  // Two empty lines give no event but move the offset to 2, which is stored although nothing was
  // sent.
  writeFile(path("s1"), "\n\n");
  ASSERT_TRUE(ship());
  EXPECT_TRUE(sent_.empty());
  StatusOr<logs::StateMap> state = logs::ReadState(statedir::LogStatePath(cfg_.StateDir));
  ASSERT_TRUE(state) << state.error().text();
  ASSERT_EQ(state->size(), 1U);
  EXPECT_EQ(state->begin()->second.Offset, 2);

  // Keeps the first two bytes, so reading goes on at "new"; with its four bytes the offset becomes
  // 6.
  writeFile(path("s1"), "\n\nnew\n");
  ASSERT_TRUE(ship());
  ASSERT_EQ(sent_.size(), 1U);
  state = logs::ReadState(statedir::LogStatePath(cfg_.StateDir));
  ASSERT_TRUE(state);
  EXPECT_EQ(state->begin()->second.Offset, 6);

  // A collection failure writes nothing.
  const std::string before = stateFile();
  fs::remove(path("s1"));
  // A directory in the file's place makes collection fail with an error of its own, and the state
  // file must keep its exact bytes.
  fs::create_directory(path("s1"));
  Status got = ship();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "collect file source " + path("s1") + ": not a regular file");
  EXPECT_EQ(stateFile(), before);
}

TEST_F(ShipLogsTest, SpooledBatchRefusedForGoodIsQuarantinedAndTheDrainGoesOn) {
  // The names set the order: 100.json goes before 200.json. The single 400 answer hits the first,
  // which must be moved aside without a retry so that the second is still sent and the cycle
  // succeeds.
  writeFile(cfg_.LogSpoolDir() + "/100.json", "[\"poison\"]");
  writeFile(cfg_.LogSpoolDir() + "/200.json", "[]");
  answers_.push_back(status(400, "400 Bad Request"));
  LogCapture logs;
  ASSERT_TRUE(ship());
  ASSERT_GE(sent_.size(), 2U);
  EXPECT_EQ(sent_[0], "[\"poison\"]");
  EXPECT_EQ(sent_[1], "[]");
  const std::string quarantined = cfg_.LogSpoolDir() + "/rejected/100.json";
  EXPECT_EQ(readFile(quarantined), "[\"poison\"]");
  EXPECT_TRUE(jsonFilesIn(cfg_.LogSpoolDir()).empty());
  EXPECT_TRUE(
      logs.has("log batch refused by the server (remote status 400 Bad Request); "
               "quarantined as " +
               quarantined));
}

TEST_F(ShipLogsTest, FreshBatchRefusedForGoodIsQuarantinedAndCollectionMovesOn) {
  serverSources_ = {serverFile("s1")};
  struct Case {
    int code;
    const char* text;
  };
  for (const Case& c :
       {Case{400, "400 Bad Request"}, Case{413, "413 Payload Too Large"},
        Case{415, "415 Unsupported Media Type"}, Case{422, "422 Unprocessable Entity"}}) {
    SCOPED_TRACE(c.code);
    // Turns all bytes read so far into empty lines and adds one new line, so the stored offset
    // lands on it. The file grows from 8 bytes to 13, then 18, 23 and 28. The old size is read
    // before writeFile truncates the file.
    writeFile(path("s1"), std::string(fs::file_size(path("s1")), '\n') + "line\n");
    sent_.clear();
    // One answer is enough: a retry would find the queue empty, succeed and show up as a second
    // send.
    answers_ = {status(c.code, c.text)};
    LogCapture logs;
    Status got = ship();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), std::string("remote status ") + c.text);
    EXPECT_FALSE(client::IsRetriable(got.error()));
    ASSERT_EQ(sent_.size(), 1U);  // never retried
    EXPECT_TRUE(logs.has("quarantined as " + cfg_.LogSpoolDir() + "/rejected/"));
    EXPECT_TRUE(jsonFilesIn(cfg_.LogSpoolDir()).empty());
    StatusOr<logs::StateMap> state = logs::ReadState(statedir::LogStatePath(cfg_.StateDir));
    ASSERT_TRUE(state);
    // The position moves past the refused lines. If it stayed, the same batch would be collected
    // and refused again in each cycle.
    EXPECT_EQ(state->begin()->second.Offset, static_cast<std::int64_t>(fs::file_size(path("s1"))));
  }
  std::vector<std::string> rejected = jsonFilesIn(cfg_.LogSpoolDir() + "/rejected");
  ASSERT_EQ(rejected.size(), 4U);
  // Relies on the quarantined names sorting in the order they were made, so that back() is the
  // batch of the last case.
  EXPECT_EQ(readFile(rejected.back()), sent_[0]);

  // The next cycle has nothing new: the refused lines are not collected again.
  sent_.clear();
  ASSERT_TRUE(ship());
  EXPECT_TRUE(sent_.empty());
}

// A 401 isn't retried within the cycle, yet it says nothing against the batch itself: the batch
// waits in the spool instead of being quarantined, and no position is written.
TEST_F(ShipLogsTest, UnauthorizedBatchStaysInTheSpool) {
  serverSources_ = {serverFile("s1")};
  answers_ = {status(401, "401 Unauthorized")};
  Status got = ship();
  ASSERT_FALSE(got);
  EXPECT_EQ(sent_.size(), 1U);
  EXPECT_EQ(jsonFilesIn(cfg_.LogSpoolDir()).size(), 1U);
  EXPECT_FALSE(fs::exists(cfg_.LogSpoolDir() + "/rejected"));
  EXPECT_FALSE(fs::exists(statedir::LogStatePath(cfg_.StateDir)));
}

TEST(DescribeFileSourceAvailability, NamesEachFileOrSaysThereIsNone) {
  std::vector<SourceConfig> none(2);
  // A name of blanks alone counts as no name, so neither entry has a file to describe. In the next
  // case the blanks around a real path are trimmed.
  none[1].Name = "  ";
  EXPECT_EQ(describeFileSourceAvailability(none), "no file sources");
  std::vector<SourceConfig> missing(1);
  missing[0].Name = " /nonexistent/quillmere/a.log ";
  EXPECT_EQ(describeFileSourceAvailability(missing), "/nonexistent/quillmere/a.log: missing");

  const TempDir temp;
  const std::string& dir = temp.path();
  writeFile(dir + "/five", "12345");
  std::vector<SourceConfig> sources(2);
  sources[0].FilePath = dir + "/five";
  // The path wins over the name when both are given. The second source adds blanks around a
  // directory, which must be reported as such and not by a size.
  sources[0].Name = "ignored when a path is given";
  sources[1].FilePath = " " + dir + " ";
  EXPECT_EQ(describeFileSourceAvailability(sources),
            dir + "/five: 5 bytes readable; " + dir + ": is directory");
}

TEST(DescribeFileSourceAvailability, CitesAnOverlongPathCut) {
  std::vector<SourceConfig> sources(1);
  // Far longer than the system accepts, so stat fails with an error other than "missing". The
  // message names the path twice, and both places must use the shortened form.
  sources[0].FilePath = "/var/log/" + std::string(100000, 'a');
  const std::string text = describeFileSourceAvailability(sources);
  const std::string cut = strings::Clip(sources[0].FilePath);
  EXPECT_EQ(text, cut + ": stat " + cut + ": File name too long");
}

// The order matters as well as the content: the fixture's SetUp pairs these entries with its own
// file names by index.
TEST(DefaultFileFallbackSources, FourSyslogFiles) {
  std::vector<SourceConfig> got = defaultFileFallbackSources();
  ASSERT_EQ(got.size(), 4U);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"/var/log/auth.log", "auth"},
      {"/var/log/secure", "auth"},
      {"/var/log/syslog", "system"},
      {"/var/log/messages", "system"}};
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].FilePath, expected[i].first);
    EXPECT_EQ(got[i].Name, expected[i].first);
    EXPECT_EQ(got[i].Kind, "file");
    EXPECT_EQ(got[i].Parser, "syslog");
    EXPECT_EQ(got[i].Category, expected[i].second);
    EXPECT_EQ(got[i].EventType, "file.line");
    EXPECT_TRUE(got[i].SourceID.empty() && got[i].ServiceUnit.empty());
    EXPECT_TRUE(got[i].IncludeMatches.empty() && got[i].ExcludeMatches.empty());
  }
}

// The configuration names the spool for the rest of the agent (start-up creates it); the store
// names its files for itself. Both take them from the one list of the state directory's
// entries, which must name the files older agents and the README know, joined as given.
TEST(LogStoreFiles, TheConfigurationAndTheStoreNameTheSameFiles) {
  // "Joined as given" includes the trailing slash: "/srv/state/" yields
  // "/srv/state//log.state.json", and the double slash is kept instead of being tidied up.
  for (const std::string& dir : std::initializer_list<std::string>{
           "/var/lib/quillmere-agent", "relative/state", "/srv/state/", ""}) {
    config::Config cfg;
    cfg.StateDir = dir;
    EXPECT_EQ(statedir::LogStatePath(cfg.StateDir), dir + "/log.state.json") << dir;
    EXPECT_EQ(statedir::LogSourcesPath(cfg.StateDir), dir + "/log.sources.sha256") << dir;
    EXPECT_EQ(cfg.LogSpoolDir(), statedir::LogSpoolDir(cfg.StateDir)) << dir;
    EXPECT_EQ(cfg.LogSpoolDir(), dir + "/spool") << dir;
    EXPECT_EQ(statedir::OldJournalCursorPath(cfg.StateDir), dir + "/journal.cursor") << dir;
    EXPECT_EQ(statedir::OldLogOffsetsPath(cfg.StateDir), dir + "/log.offsets.json") << dir;
  }
}

}  // namespace
}  // namespace quillmere::agent
