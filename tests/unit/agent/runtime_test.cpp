#include "agent/runtime.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "../common/error_chain.h"
#include "../common/scoped_env.h"
#include "../common/temp_dir.h"
#include "agent/cycle.h"
#include "agent/flags.h"
#include "agent/startup.h"
#include "client/errors.h"
#include "log_capture.h"

namespace quillmere::agent {
namespace {

namespace fs = std::filesystem;

using test::LogCapture;
using test::ScopedEnv;

constexpr const char* kHint =
    "agent auth failed (401): runtime auth is mTLS-first; verify this agent is using the "
    "enrolled client cert/key, server_id matches enrollment, and traffic is routed through "
    "nginx /api/v1/agent/ so TLS client-cert headers are forwarded. Bearer agent_api_token is "
    "optional compatibility metadata, not the primary auth path.";

Error status(int code, const char* text) { return client::MakeHTTPStatusError(code, text); }

// Gives an Error the Status type that a step must return.
Status fails(const Error& e) { return Fail(e); }

struct CycleCase {
  const char* name;
  std::optional<Error> host, sync, logs;  // nullopt: the step succeeds
  std::vector<std::string> want;
  std::array<StepOutcome, 3> outcomes;  // host, sync, logs
};

constexpr StepOutcome kOk = StepOutcome::Ok;
constexpr StepOutcome kDeferred = StepOutcome::Deferred;
constexpr StepOutcome kError = StepOutcome::Error;

// Pairs errors with the lines they cause. Transport errors, 503 and an expired deadline are
// deferred; 401, 403, a local file error and a cancellation are errors. A 401 also brings the
// hint, directly after its own line.
std::vector<CycleCase> cycleCases() {
  const Error unauthorized = status(401, "401 Unauthorized");
  const Error unavailable = status(503, "503 Service Unavailable");
  const Error local = Error::FromErrno(ENOENT, "open", "/var/lib/x/log.state.json");
  return {
      {"all succeed", std::nullopt, std::nullopt, std::nullopt, {}, {kOk, kOk, kOk}},
      {"401, 503 and a local error",
       unauthorized,
       unavailable,
       local,
       {"host update error: remote status 401 Unauthorized", kHint,
        "sync accounts error: remote status 503 Service Unavailable",
        "log shipping error: open /var/lib/x/log.state.json: No such file or directory"},
       {kError, kError, kError}},
      {"503 defers, a wrapped 401 hints, a transport error defers",
       Error::Wrap("send heartbeat", unavailable),
       Error::Wrap("fetch accounts", unauthorized),
       client::MakeTransportError("connect 127.0.0.1:1: Connection refused"),
       {"host update deferred; will retry: send heartbeat: remote status 503 Service Unavailable",
        "sync accounts error: fetch accounts: remote status 401 Unauthorized", kHint,
        "log shipping deferred; will retry: connect 127.0.0.1:1: Connection refused"},
       {kDeferred, kError, kDeferred}},
      {"401 on log shipping hints, 403 does not",
       status(403, "403 Forbidden"),
       std::nullopt,
       Error::Wrap("send logs", unauthorized),
       {"host update error: remote status 403 Forbidden",
        "log shipping error: send logs: remote status 401 Unauthorized", kHint},
       {kError, kOk, kError}},
      {"cancellation is an error with no deferred form",
       CanceledError(),
       CanceledError(),
       testutil::DeadlineError(),
       {"host update error: context canceled", "sync accounts error: context canceled",
        "log shipping deferred; will retry: context deadline exceeded"},
       {kError, kError, kDeferred}},
  };
}

TEST(RunCycle, RunsAllThreeStepsInOrderAndLogsEachFailure) {
  for (const CycleCase& c : cycleCases()) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> ran;
    // Builds a step that notes its name and then gives the chosen result. The error is captured by
    // value because the returned function outlives this call; ran is shared by reference so the
    // order across the steps shows.
    auto step = [&ran](const char* name, const std::optional<Error>& err) {
      return [&ran, name, err]() -> Status {
        ran.push_back(name);
        return err ? fails(*err) : Status{};
      };
    };
    LogCapture capture;
    const CycleOutcome got =
        runOnce({step("host", c.host), step("sync", c.sync), step("logs", c.logs)});
    // A failing step does not stop the ones after it.
    EXPECT_EQ(ran, (std::vector<std::string>{"host", "sync", "logs"}));
    EXPECT_EQ(capture.lines(), c.want);
    // The outcome is what the lines said, with the error's own text.
    const std::pair<const StepResult&, const std::optional<Error>&> steps[] = {
        {got.hostReport, c.host}, {got.accountSync, c.sync}, {got.logShipping, c.logs}};
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(steps[i].first.outcome, c.outcomes[i]) << i;
      // The message holds the bare error text, without the "host update error: " prefix of the log
      // line and without the hint.
      EXPECT_EQ(steps[i].first.message, steps[i].second ? steps[i].second->text() : "") << i;
    }
    // A deferred step spoils allOk but does not count for anyError.
    EXPECT_EQ(got.allOk(), c.outcomes == (std::array{kOk, kOk, kOk}));
    EXPECT_EQ(got.anyError(), std::ranges::count(c.outcomes, kError) > 0);
  }
}

// What `run` writes to standard error while that is a journal stream, as systemd sets it up.
template <class Fn>
std::string journalStderrOf(Fn run) {
  std::FILE* file = std::tmpfile();
  EXPECT_NE(file, nullptr);
  if (file == nullptr) return {};
  const int saved = ::dup(STDERR_FILENO);
  EXPECT_GE(::dup2(::fileno(file), STDERR_FILENO), 0);
  struct stat st {};
  EXPECT_EQ(::fstat(STDERR_FILENO, &st), 0);
  {
    ScopedEnv stream("JOURNAL_STREAM", std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino));
    run();
  }
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::string text(1 << 16, '\0');
  text.resize(static_cast<std::size_t>(::pread(::fileno(file), text.data(), text.size(), 0)));
  std::fclose(file);
  return text;
}

// Under systemd each line of a cycle carries the priority its call gives it: errors and the
// hint that explains one at 3, deferred steps at 4.
TEST(RunCycle, LinesCarryTheirPriorityIntoTheJournal) {
  const std::string text = journalStderrOf([] {
    runOnce({[] { return fails(status(503, "503 Service Unavailable")); },
             [] { return fails(status(401, "401 Unauthorized")); }, [] { return Status{}; }});
  });
  EXPECT_EQ(text, std::string("<4>host update deferred; will retry: remote status 503 Service "
                              "Unavailable\n"
                              "<3>sync accounts error: remote status 401 Unauthorized\n"
                              "<3>") +
                      kHint + "\n");
}

// A unit started with a flag the agent does not know fails at 3 in the journal, and the
// listing that follows is the same text as on a terminal.
TEST(Main, CommandLineErrorGoesToTheJournalAtErrorPriority) {
  int exitStatus = -1;
  const std::string text = journalStderrOf([&exitStatus] {
    std::array<char*, 2> argv{const_cast<char*>("quillmere-agent"), const_cast<char*>("-bogus")};
    exitStatus = Main(static_cast<int>(argv.size()), argv.data());
  });
  EXPECT_EQ(exitStatus, 2);
  EXPECT_EQ(text, "<3>option provided but not defined: -bogus\n" + Usage());
}

// Of three errors only the doubly wrapped 401 yields the hint; one without a status and a 403 log
// nothing.
TEST(LogAgentUnauthorizedHint, OnlyForA401AnywhereInTheChain) {
  LogCapture capture;
  logAgentUnauthorizedHint(Error("plain"));
  logAgentUnauthorizedHint(status(403, "403 Forbidden"));
  logAgentUnauthorizedHint(Error::Wrap("a", Error::Wrap("b", status(401, "401 Unauthorized"))));
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{kHint}));
}

TEST(FormatDuration, LeavesOutLeadingZeroUnits) {
  // Zero units after the first shown one stay, so 3600 gives "1h0m0s". Hours are the largest unit:
  // 86461 s is 24h1m1s, not a day and a minute.
  const std::pair<std::int64_t, const char*> cases[] = {
      {5, "5s"},         {30, "30s"},        {60, "1m0s"},
      {300, "5m0s"},     {3599, "59m59s"},   {3600, "1h0m0s"},
      {5400, "1h30m0s"}, {86461, "24h1m1s"}, {9223372036, "2562047h47m16s"},
  };
  for (auto [seconds, want] : cases) {
    EXPECT_EQ(formatDuration(std::chrono::seconds(seconds)), want) << seconds;
  }
}

// A signed 64-bit nanosecond count ends a little under 9223372037 s, so 9223372036 is the largest
// whole second that fits. Larger settings are cut to it instead of overflowing.
TEST(SyncInterval, ClampsToTheLongestNanosecondCount) {
  config::Config cfg;
  cfg.SyncIntervalSeconds = 30;
  EXPECT_EQ(syncInterval(cfg), std::chrono::seconds(30));
  cfg.SyncIntervalSeconds = 9223372036;
  EXPECT_EQ(syncInterval(cfg), std::chrono::seconds(9223372036));
  cfg.SyncIntervalSeconds = 9223372037;
  EXPECT_EQ(syncInterval(cfg), std::chrono::seconds(9223372036));
  cfg.SyncIntervalSeconds = INT64_MAX;
  EXPECT_EQ(syncInterval(cfg), std::chrono::seconds(9223372036));
}

// An empty flag counts as not given. The blanks around the environment's address must survive,
// since no trimming happens at this point.
TEST(Pick, FlagWinsOverTheEnvironmentWhichIsTakenAsItIs) {
  ScopedEnv url("QUILLMERE_SERVER_URL", " https://env ");
  ScopedEnv token("QUILLMERE_ENROLL_TOKEN", "env-token");
  EXPECT_EQ(pickServerURL("https://flag"), "https://flag");
  EXPECT_EQ(pickServerURL(""), " https://env ");
  EXPECT_EQ(pickEnrollToken("flag-token"), "flag-token");
  EXPECT_EQ(pickEnrollToken(""), "env-token");
  ScopedEnv unset("QUILLMERE_ENROLL_TOKEN", nullptr);
  EXPECT_EQ(pickEnrollToken(""), "");
}

class StateDirTest : public ::testing::Test {
 protected:
  // None of a, b and state exist yet, so ensureDirs has to create the parents as well.
  StateDirTest() { cfg_.StateDir = root_ / "a/b/state"; }

  // Returns the permission bits with setuid, setgid and sticky, so an unexpected special bit fails
  // the comparison too. stat follows links.
  static mode_t modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  test::TempDir root_;
  config::Config cfg_;
};

TEST_F(StateDirTest, EnsureDirsCreatesStateAndSpoolPrivately) {
  // umask can only be read by setting it, so it is set to 0 and restored on the next line. The
  // expected modes take it into account, which lets the test run under any umask.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ASSERT_TRUE(ensureDirs(cfg_));
  EXPECT_EQ(modeOf(cfg_.StateDir), 0700 & ~mask);
  EXPECT_EQ(modeOf(cfg_.LogSpoolDir()), 0700 & ~mask);
}

// A mode the administrator chose, here 0750, is neither tightened nor widened.
TEST_F(StateDirTest, EnsureDirsKeepsExistingModes) {
  fs::create_directories(cfg_.LogSpoolDir());
  ::chmod(cfg_.StateDir.c_str(), 0750);
  ASSERT_TRUE(ensureDirs(cfg_));
  EXPECT_EQ(modeOf(cfg_.StateDir), 0750u);
}

// The error must name the state directory and not mention the spool, which shows that the work
// stopped at the first failure.
TEST_F(StateDirTest, EnsureDirsReturnsTheFirstFailureUnchanged) {
  fs::create_directories(root_ / "a/b");
  std::FILE* f = std::fopen(cfg_.StateDir.c_str(), "w");  // a file where the directory goes
  std::fclose(f);
  Status s = ensureDirs(cfg_);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().text().find(cfg_.StateDir), std::string::npos) << s.error().text();
  EXPECT_EQ(s.error().text().find("spool"), std::string::npos) << s.error().text();
}

// The state and spool directories are the agent's own: a link in the place of either is
// refused, and nothing is created where it points.
TEST_F(StateDirTest, EnsureDirsRefusesALinkedStateOrSpoolDirectory) {
  const fs::path outside = root_ / "outside";
  fs::create_directories(outside);
  fs::create_directories(root_ / "a/b");
  fs::create_directory_symlink(outside, cfg_.StateDir);
  Status s = ensureDirs(cfg_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "open " + cfg_.StateDir + ": is a symbolic link, refused");

  // Removes the link itself, not the directory it points to, so outside can serve for the spool
  // case as well.
  fs::remove(cfg_.StateDir);
  fs::create_directories(cfg_.StateDir);
  fs::create_directory_symlink(outside, cfg_.LogSpoolDir());
  s = ensureDirs(cfg_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "open " + cfg_.LogSpoolDir() + ": is a symbolic link, refused");

  std::FILE* f = std::fopen((outside / "lock").c_str(), "w");
  std::fclose(f);
  // The state directory is real here; just the lock file is a link. Opening through it would lock
  // a file elsewhere, so it is refused as the directories are.
  fs::create_symlink(outside / "lock", cfg_.StateDir + "/agent.lock");
  StatusOr<files::UniqueFd> lock = lockStateDir(cfg_);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().text(),
            "open " + cfg_.StateDir + "/agent.lock: is a symbolic link, refused");
  // The one entry is the "lock" file this test made; more would mean something was created through
  // a link.
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
}

// The steps that keep files in the state directory look again every cycle: a link put in
// its place while the agent runs stops them before they touch anything.
TEST_F(StateDirTest, StepsInTheStateDirRunOnlyWhileItIsTheAgentsOwn) {
  ASSERT_TRUE(ensureDirs(cfg_));
  int ran = 0;
  const auto step = [&] {
    ++ran;
    return Status{};
  };
  // The flag says whether the step needs the spool directory. With both directories in order the
  // step runs either way.
  EXPECT_TRUE(inOwnStateDir(cfg_, false, step));
  EXPECT_TRUE(inOwnStateDir(cfg_, true, step));
  EXPECT_EQ(ran, 2);

  const fs::path outside = root_ / "outside";
  fs::create_directories(outside);
  // Works because the spool directory is still empty; fs::remove fails on a filled one.
  fs::remove(cfg_.LogSpoolDir());
  fs::create_directory_symlink(outside, cfg_.LogSpoolDir());
  EXPECT_TRUE(inOwnStateDir(cfg_, false, step)) << "the account sync needs no spool";
  Status s = inOwnStateDir(cfg_, true, step);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(),
            "state dir error: open " + cfg_.LogSpoolDir() + ": is a symbolic link, refused");
  // The run without the spool raised the count from 2 to 3; the refused one left it alone.
  EXPECT_EQ(ran, 3);

  // remove_all deletes the spool link without following it, so outside survives to be the target
  // of the next link.
  fs::remove_all(cfg_.StateDir);
  fs::create_directory_symlink(outside, cfg_.StateDir);
  // A linked state directory is refused with either flag, and the error names it rather than the
  // spool beneath it.
  for (bool withSpool : {false, true}) {
    s = inOwnStateDir(cfg_, withSpool, step);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(),
              "state dir error: open " + cfg_.StateDir + ": is a symbolic link, refused");
  }
  EXPECT_EQ(ran, 3);
  EXPECT_TRUE(fs::is_empty(outside));
}

TEST_F(StateDirTest, ASecondLockOnTheSameStateDirIsRefusedUntilTheFirstIsGone) {
  ASSERT_TRUE(ensureDirs(cfg_));
  // The optional lets the test destroy the result, and with it the descriptor that holds the lock,
  // at a chosen moment.
  std::optional<StatusOr<files::UniqueFd>> first = lockStateDir(cfg_);
  ASSERT_TRUE(*first) << (*first).error().text();
  // Both attempts come from one process, so the lock must conflict between two separate opens. A
  // per-process fcntl record lock would let this one through.
  StatusOr<files::UniqueFd> second = lockStateDir(cfg_);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "lock " + cfg_.StateDir +
                                       "/agent.lock: another quillmere-agent is running on this "
                                       "state directory");
  // Closing the descriptor releases the lock; the lock file need not be deleted for the next
  // attempt to succeed.
  first.reset();
  EXPECT_TRUE(lockStateDir(cfg_));
}

}  // namespace
}  // namespace quillmere::agent
