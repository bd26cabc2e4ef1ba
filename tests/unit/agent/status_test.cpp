// The status file: its bytes, reading it back, its form for people, and how the running agent
// keeps it (last successes carried on, no write of unchanged bytes, never through a link).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "../common/temp_dir.h"
#include "agent/notices.h"
#include "agent/status_file.h"
#include "version/version.h"

namespace quillmere::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::sys_seconds;

sys_seconds at(std::string_view text) { return parseUTC(text).value_or(sys_seconds{}); }

StatusRecord sample() {
  StatusRecord r;
  r.agentVersion = "1.2.3";
  r.cycleStarted = at("2026-03-05T14:07:09Z");
  r.cycleEnded = at("2026-03-05T14:07:11Z");
  r.hostReport.lastSuccess = at("2026-03-05T14:07:11Z");
  r.accountSync.result = {.outcome = StepOutcome::Error, .message = "user ca key invalid: <x>"};
  r.accountSync.lastSuccess = at("2026-03-05T13:00:00Z");
  r.logShipping.result = {.outcome = StepOutcome::Deferred, .message = "send log batch: 503"};
  r.accounts = {.applied = 3, .revoked = 1};
  r.shipping = {.eventsShipped = 14, .spooledBatchesSent = 2};
  r.spoolBatches = 1;
  r.rejectedBatches = 4;
  r.clientCertificateExpires = at("2027-03-05T00:00:00Z");
  return r;
}

constexpr std::string_view kSampleBytes = R"({
  "agent_version": "1.2.3",
  "cycle_started": "2026-03-05T14:07:09Z",
  "cycle_ended": "2026-03-05T14:07:11Z",
  "steps": {
    "host_report": {
      "outcome": "ok",
      "last_success": "2026-03-05T14:07:11Z"
    },
    "account_sync": {
      "outcome": "error",
      "message": "user ca key invalid: \u003cx\u003e",
      "last_success": "2026-03-05T13:00:00Z"
    },
    "log_shipping": {
      "outcome": "deferred",
      "message": "send log batch: 503"
    }
  },
  "accounts_applied": 3,
  "accounts_revoked": 1,
  "events_shipped": 14,
  "spooled_batches_sent": 2,
  "spool_batches_waiting": 1,
  "rejected_batches": 4,
  "client_certificate_expires": "2027-03-05T00:00:00Z"
}
)";

TEST(StatusFile, BytesAndReadingThemBack) {
  EXPECT_EQ(encodeStatus(sample()), kSampleBytes);
  StatusOr<StatusRecord> back = decodeStatus(kSampleBytes);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(encodeStatus(*back), kSampleBytes);
  EXPECT_EQ(back->accountSync.result.outcome, StepOutcome::Error);
  EXPECT_EQ(back->logShipping.lastSuccess, std::nullopt);
}

TEST(StatusFile, ARecordThatDoesNotReadSaysWhy) {
  const std::string good(kSampleBytes);
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const std::pair<std::string, std::string> cases[] = {
      {"[]", "the status is not a JSON object"},
      {"{}", R"(the status lacks the object "steps")"},
      {replaced(R"("outcome": "error")", R"("outcome": "failed")"),
       R"("account_sync" has no outcome ok, deferred or error)"},
      {replaced(R"("log_shipping": {)", R"("log_shippin": {)"),
       R"("steps" lacks the object "log_shipping")"},
      {replaced("2026-03-05T14:07:09Z", "yesterday"),
       R"("cycle_started" is not a time of the form 2006-01-02T15:04:05Z)"},
      {replaced(R"("events_shipped": 14)", R"("events_shipped": "14")"),
       R"(cannot decode string into "events_shipped" (expected an integer in the signed 64-bit range))"},
  };
  for (const auto& [text, want] : cases) {
    StatusOr<StatusRecord> got = decodeStatus(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().text(), want);
  }
  EXPECT_FALSE(decodeStatus(good.substr(0, good.size() / 2)));
}

TEST(StatusFile, ForPeopleOneLinePerStepWithAges) {
  EXPECT_EQ(describeStatus(sample(), at("2026-03-05T14:07:23Z")),
            "last cycle: started 14s ago (2026-03-05T14:07:09Z), ended 12s ago\n"
            "host report: ok, last success 12s ago\n"
            "account sync: error, last success 1h7m ago: user ca key invalid: <x>\n"
            "log shipping: deferred, last success never: send log batch: 503\n"
            "accounts: 3 applied, 1 revoked\n"
            "log events shipped: 14, and 2 spooled batches sent again\n"
            "spool: 1 batches waiting, 4 in spool/rejected/\n"
            "client certificate: expires 2027-03-05T00:00:00Z (364 days left)\n"
            "agent version: 1.2.3\n");
  StatusRecord expired = sample();
  expired.clientCertificateExpires = at("2026-03-04T14:07:23Z");
  const std::string text = describeStatus(expired, at("2026-03-05T14:07:23Z"));
  EXPECT_NE(text.find("client certificate: expired 1d0h ago (2026-03-04T14:07:23Z)\n"),
            std::string::npos)
      << text;
}

class StatusKeeperTest : public ::testing::Test {
 protected:
  StatusKeeperTest() {
    cfg_.StateDir = root_ / "state";
    fs::create_directories(cfg_.LogSpoolDir() + "/rejected");
  }

  CycleReport report(std::string_view ended, StepOutcome host, StepOutcome sync) const {
    CycleReport r;
    r.started = at(ended) - 2s;
    r.ended = at(ended);
    r.outcome.hostReport.outcome = host;
    r.outcome.accountSync.outcome = sync;
    if (sync != StepOutcome::Ok) r.outcome.accountSync.message = "sync failed";
    r.accounts = {.applied = 2, .revoked = 0};
    r.shipping = {.eventsShipped = 5, .spooledBatchesSent = 0};
    return r;
  }
  StatusRecord onDisk() const {
    std::ifstream in(cfg_.StatusPath());
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    StatusOr<StatusRecord> r = decodeStatus(text);
    EXPECT_TRUE(r) << text;
    return r.value_or(StatusRecord{});
  }
  ino_t inode() const {
    struct stat st {};
    EXPECT_EQ(::lstat(cfg_.StatusPath().c_str(), &st), 0);
    return st.st_ino;
  }

  test::TempDir root_;
  config::Config cfg_;
  const sys_seconds expires_ = at("2027-01-01T00:00:00Z");
};

TEST_F(StatusKeeperTest, WritesEachCycleAndCarriesTheLastSuccesses) {
  for (const char* name : {"1.json", "2.json", "3.tmp", "rejected/9.json"}) {
    std::ofstream(cfg_.LogSpoolDir() + "/" + name) << "[]";
  }
  fs::create_directory(cfg_.LogSpoolDir() + "/dir.json");
  StatusKeeper keeper = StatusKeeper::Open(cfg_, expires_);
  ASSERT_TRUE(keeper.write(report("2026-03-05T10:00:00Z", StepOutcome::Ok, StepOutcome::Ok)));
  struct stat st {};
  ASSERT_EQ(::stat(cfg_.StatusPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  StatusRecord first = onDisk();
  EXPECT_EQ(first.agentVersion, version::Version);
  EXPECT_EQ(first.accountSync.lastSuccess, at("2026-03-05T10:00:00Z"));
  EXPECT_EQ(first.accounts.applied, 2);
  EXPECT_EQ(first.shipping.eventsShipped, 5);
  EXPECT_EQ(first.spoolBatches, 2);
  EXPECT_EQ(first.rejectedBatches, 1);
  EXPECT_EQ(first.clientCertificateExpires, expires_);

  ASSERT_TRUE(keeper.write(report("2026-03-05T10:00:30Z", StepOutcome::Ok, StepOutcome::Error)));
  StatusRecord second = onDisk();
  EXPECT_EQ(second.hostReport.lastSuccess, at("2026-03-05T10:00:30Z"));
  EXPECT_EQ(second.accountSync.result.outcome, StepOutcome::Error);
  EXPECT_EQ(second.accountSync.result.message, "sync failed");
  EXPECT_EQ(second.accountSync.lastSuccess, at("2026-03-05T10:00:00Z"));
  EXPECT_EQ(second.logShipping.lastSuccess, at("2026-03-05T10:00:30Z"));

  // A new run reads the successes the last one saw.
  StatusKeeper restarted = StatusKeeper::Open(cfg_, expires_);
  ASSERT_TRUE(
      restarted.write(report("2026-03-05T11:00:00Z", StepOutcome::Deferred, StepOutcome::Error)));
  StatusRecord third = onDisk();
  EXPECT_EQ(third.hostReport.lastSuccess, at("2026-03-05T10:00:30Z"));
  EXPECT_EQ(third.accountSync.lastSuccess, at("2026-03-05T10:00:00Z"));
}

TEST_F(StatusKeeperTest, UnchangedBytesAreNotWrittenAgain) {
  StatusKeeper keeper = StatusKeeper::Open(cfg_, expires_);
  const CycleReport same = report("2026-03-05T10:00:00Z", StepOutcome::Ok, StepOutcome::Ok);
  ASSERT_TRUE(keeper.write(same));
  const ino_t written = inode();
  ASSERT_TRUE(keeper.write(same));
  EXPECT_EQ(inode(), written);  // a replacement is a new file
  ASSERT_TRUE(keeper.write(report("2026-03-05T10:00:30Z", StepOutcome::Ok, StepOutcome::Ok)));
  EXPECT_NE(inode(), written);
}

TEST_F(StatusKeeperTest, ALinkInItsPlaceIsReplacedNotWrittenThrough) {
  const std::string outside = root_ / "outside";
  std::ofstream(outside) << "keep";
  fs::create_symlink(outside, cfg_.StatusPath());
  StatusKeeper keeper = StatusKeeper::Open(cfg_, expires_);
  ASSERT_TRUE(keeper.write(report("2026-03-05T10:00:00Z", StepOutcome::Ok, StepOutcome::Ok)));
  EXPECT_FALSE(fs::is_symlink(cfg_.StatusPath()));
  EXPECT_TRUE(fs::is_regular_file(cfg_.StatusPath()));
  std::ifstream in(outside);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
}

TEST_F(StatusKeeperTest, AnEarlierFileThatDoesNotReadOnlyLosesTheSuccesses) {
  std::ofstream(cfg_.StatusPath()) << "{torn";
  StatusKeeper keeper = StatusKeeper::Open(cfg_, expires_);
  ASSERT_TRUE(keeper.write(report("2026-03-05T10:00:00Z", StepOutcome::Error, StepOutcome::Ok)));
  EXPECT_EQ(onDisk().hostReport.lastSuccess, std::nullopt);
  EXPECT_EQ(onDisk().accountSync.lastSuccess, at("2026-03-05T10:00:00Z"));
}

TEST(CountBatches, RegularFilesButUnfinishedSaves) {
  test::TempDir dir;
  EXPECT_EQ(countBatches(dir / "missing"), 0);
  for (const char* name : {"1.json", "2.json", "x.tmp"}) std::ofstream(dir / name) << "[]";
  fs::create_directory(dir / "rejected");
  fs::create_symlink(dir / "1.json", dir / "link.json");
  EXPECT_EQ(countBatches(dir.path()), 2);
}

}  // namespace
}  // namespace quillmere::agent
