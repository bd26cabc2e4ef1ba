#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/cycle.h"
#include "log_capture.h"

namespace quillmere::agent {
namespace {

using accounts::AccessChange;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The user ID appears only in the created and expiry lines; 7, 9 and 10 are expected nowhere in
// the output.
TEST(AccessChangeLines, OneLinePerChange) {
  test::LogCapture log;
  logAccessChanges({
      {.What = AccessChange::Kind::Created, .UserID = 42, .SystemUser = "alice_smith_42"},
      {.What = AccessChange::Kind::AddedToGroup, .UserID = 7, .SystemUser = "bob"},
      {.What = AccessChange::Kind::ExpiryCleared, .UserID = 8, .SystemUser = "carl"},
      {.What = AccessChange::Kind::RevokedLocked, .UserID = 9, .SystemUser = "dora"},
      {.What = AccessChange::Kind::RevokedNotLocked, .UserID = 10, .SystemUser = "erin"},
  });
  EXPECT_THAT(
      log.lines(),
      ElementsAre("account alice_smith_42 created for user 42",
                  "account bob added to group quillmere", "account carl expiry cleared for user 8",
                  "account dora revoked (locked and expired)",
                  "account erin revoked (not locked: certificates already issued work "
                  "until they expire)"));
}

// The newline is logged as a backslash and an "n", so two changes still give two lines. The second
// name shows 256 of its 1000 bytes and reports the other 744 as cut.
TEST(AccessChangeLines, ANameFromTheServerIsClippedAndCannotForgeALine) {
  test::LogCapture log;
  logAccessChanges({{.What = AccessChange::Kind::Created,
                     .UserID = 1,
                     .SystemUser = "evil\naccount root created for user 0"},
                    {.What = AccessChange::Kind::AddedToGroup,
                     .UserID = 2,
                     .SystemUser = std::string(1000, 'n')}});
  const std::vector<std::string> lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "account evil\\naccount root created for user 0 created for user 1");
  EXPECT_EQ(lines[1],
            "account " + std::string(256, 'n') + "... (744 bytes cut) added to group quillmere");
}

// An empty field means that the step did not happen. The reload is mentioned only as part of the
// configuration line, so ReloadedWith "x" without an UpdatedConfig leaves no trace.
TEST(TrustChangeLines, KeyAndConfiguration) {
  struct Case {
    accounts::TrustChange change;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {{}, {}},
      {{.InstalledKey = "ssh-ed25519 SHA256:abc", .UpdatedConfig = "", .ReloadedWith = "x"},
       {"user CA key installed: ssh-ed25519 SHA256:abc"}},
      {{.InstalledKey = "ssh-ed25519 SHA256:abc",
        .UpdatedConfig = "/etc/ssh/sshd_config.d/quillmere.conf",
        .ReloadedWith = "systemctl reload ssh"},
       {"user CA key installed: ssh-ed25519 SHA256:abc",
        "sshd configuration updated (/etc/ssh/sshd_config.d/quillmere.conf); sshd reloaded with "
        "systemctl reload ssh"}},
      // The reload failed: its error follows as the step's.
      {{.InstalledKey = "", .UpdatedConfig = "/etc/ssh/sshd_config", .ReloadedWith = ""},
       {"sshd configuration updated (/etc/ssh/sshd_config)"}},
  };
  for (const Case& c : cases) {
    // A capture for each case, so that the lines of one case are not counted in the next.
    test::LogCapture log;
    logTrustChange(c.change);
    EXPECT_EQ(log.lines(), c.lines);
  }
}

// A run that changes nothing must stay silent, with no empty or summary line.
TEST(AccessChangeLines, NothingChangedLogsNothing) {
  test::LogCapture log;
  logAccessChanges({});
  logTrustChange({});
  EXPECT_THAT(log.lines(), IsEmpty());
}

TEST(AccessChangeLines, ATakeOverNamesTheAccountItsUserIDAndWhatChanged) {
  test::LogCapture log;
  logAccessChanges({{.What = AccessChange::Kind::TakenOver,
                     .UserID = 7,
                     .SystemUser = "carol",
                     .LocalUID = 1001},
                    {.What = AccessChange::Kind::TakenOver,
                     .UserID = 8,
                     .SystemUser = "dir\x1b[2Jonly",
                     .LocalUID = std::nullopt}});
  EXPECT_THAT(log.lines(),
              ElementsAre("account carol taken over: existing local account (user ID 1001); "
                          "password locked, authorized_keys replaced",
                          "account dir\\x1b[2Jonly taken over: existing local account (user ID "
                          "unknown); password locked, authorized_keys replaced"));
}

TEST(AccountSyncBudget, HalfTheIntervalAndAtLeastTenSeconds) {
  using std::chrono::seconds;
  const std::pair<seconds, seconds> cases[] = {
      {seconds(300), seconds(150)}, {seconds(21), seconds(10)}, {seconds(20), seconds(10)},
      {seconds(19), seconds(10)},   {seconds(1), seconds(10)},  {seconds(86400), seconds(43200)},
  };
  for (const auto& [interval, budget] : cases) {
    EXPECT_EQ(accountSyncBudget(interval), budget) << interval.count();
  }
}

}  // namespace
}  // namespace quillmere::agent
