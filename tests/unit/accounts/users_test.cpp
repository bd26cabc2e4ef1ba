/*
 * Checks how accounts and groups are looked up, created, locked, expired and joined, and which
 * names and user IDs are refused. Most tests write passwd, group or login.defs text to a
 * FakeHost's paths, call one function, and compare its result, its exact error text or the
 * recorded tool command lines. Functions that run tools get no host argument, yet their commands
 * show up in the calls() of the FakeHost alive at that moment, so it is declared first. Lookup
 * results are handed straight to ensureGroup, writeAuthorizedKeys or refuseUnmanagedAccount, so
 * those tests also cover how a failed lookup is carried on.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "accounts/internal.h"
#include "fake_host.h"

namespace quillmere::accounts {
namespace {

using test::FakeHost;
using test::makePolicy;
using test::writeText;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Adds no newline, so a caller decides whether the filler ends a line, continues a record or
// stands unterminated at the end of a file.
std::string longLine(std::size_t bytes) { return std::string(bytes, 'x'); }

TEST(HostPaths, RealNamesTheHostsFilesAndUnderMovesThemBelowARoot) {
  const HostPaths real = HostPaths::Real();
  EXPECT_EQ(real.passwd, "/etc/passwd");
  EXPECT_EQ(real.group, "/etc/group");
  EXPECT_EQ(real.loginDefs, "/etc/login.defs");
  EXPECT_EQ(real.caKeyFile, "/etc/ssh/quillmere_user_ca.pub");
  EXPECT_EQ(real.dropInDir, "/etc/ssh/sshd_config.d");
  EXPECT_EQ(real.dropInFile, "/etc/ssh/sshd_config.d/quillmere.conf");
  EXPECT_EQ(real.sshdConfig, "/etc/ssh/sshd_config");

  // Under puts the root in front of the whole absolute path, so "/tmp/root" gives
  // "/tmp/root/etc/passwd". That keeps a test's reads and writes away from the real /etc.
  const HostPaths under = HostPaths::Under("/tmp/root");
  EXPECT_EQ(under.passwd, "/tmp/root/etc/passwd");
  EXPECT_EQ(under.dropInFile, "/tmp/root/etc/ssh/sshd_config.d/quillmere.conf");
  EXPECT_EQ(under.sshdConfig, "/tmp/root/etc/ssh/sshd_config");
}

// One group file and whether it should count as listing "quillmere". The name is only printed when
// a check fails, to tell which row it was.
struct GroupCase {
  const char* name;
  std::string content;
  bool exists;
};

// The name is what stands before the first colon, or the whole line if there is none, compared
// byte for byte. So "quillmere:x" matches although fields are missing, while leading blanks,
// another case or a longer name do not. A user called quillmere in a member list is no match
// either.
TEST(GroupExists, MatchesOnlyTheExactFirstField) {
  const GroupCase cases[] = {
      {"plain entry", "root:x:0:\nquillmere:x:999:alice\n", true},
      {"fewer fields", "quillmere:x\n", true},
      {"no colon at all", "quillmere\n", true},
      {"carriage return", "quillmere:x:999:\r\n", true},
      {"last line without newline", "root:x:0:\nquillmere:x:999:", true},
      {"leading blanks", "  quillmere:x:999:\n", false},
      {"other case", "Quillmere:x:999:\n", false},
      {"commented out", "#quillmere:x:999:\n", false},
      {"longer name", "quillmeres:x:999:\n", false},
      {"member only", "users:x:100:quillmere\n", false},
      {"empty file", "", false},
  };
  FakeHost host;
  for (const GroupCase& c : cases) {
    writeText(host.paths().group, c.content);
    StatusOr<bool> exists = groupExists("quillmere", host.paths().group);
    // The StatusOr itself only says whether the file could be read; the answer is behind the star.
    // Testing just the outer value would take a successful "no such group" for a yes.
    ASSERT_TRUE(exists) << c.name << ": " << exists.error().text();
    EXPECT_EQ(*exists, c.exists) << c.name;
  }
}

TEST(GroupExists, LineLengthRule) {
  // The prefix "big:x:5:" is 8 bytes, so the first line is exactly kMaxGroupLineBytes long and
  // must still pass. The quillmere line after it is over three times the passwd limit, which shows
  // that the two files have separate limits.
  FakeHost host;
  // A group line lists its members, so it may be far longer than a passwd line: the managed
  // group of 10 000 accounts is about 160 KB.
  writeText(host.paths().group, "big:x:5:" + longLine(kMaxGroupLineBytes - 8) +
                                    "\nquillmere:x:999:" + longLine(kMaxLineBytes * 3) + "\n");
  StatusOr<bool> exists = groupExists("quillmere", host.paths().group);
  ASSERT_TRUE(exists) << exists.error().text();
  EXPECT_TRUE(*exists);

  // One byte over the limit makes the scan fail, even though the wanted group follows on the next
  // line. Skipping the line instead could hide a match in it and report an existing group as
  // missing.
  writeText(host.paths().group, longLine(kMaxGroupLineBytes + 1) + "\nquillmere:x:999:\n");
  exists = groupExists("quillmere", host.paths().group);
  ASSERT_FALSE(exists);
  EXPECT_THAT(exists.error().text(), HasSubstr("scan group file: line longer than " +
                                               std::to_string(kMaxGroupLineBytes) + " bytes"));

  // The scan stops at the match, so a long line after it does not matter.
  writeText(host.paths().group, "quillmere:x:999:\n" + longLine(kMaxGroupLineBytes * 2));
  exists = groupExists("quillmere", host.paths().group);
  ASSERT_TRUE(exists) << exists.error().text();
  EXPECT_TRUE(*exists);
}

// An unreadable group file is an error, not "false": a false here would lead ensureGroup to run
// groupadd. The NotExist code has to survive the added message prefix so that callers can still
// test for it.
TEST(GroupExists, MissingFile) {
  FakeHost host;
  StatusOr<bool> exists = groupExists("quillmere", host.root() + "/nope");
  ASSERT_FALSE(exists);
  EXPECT_THAT(exists.error().text(), HasSubstr("open group file: open "));
  EXPECT_TRUE(exists.error().is(Errc::NotExist));
}

// A line counts only if its first field is exactly the name and it has enough fields. The
// commented line, the six-field line and alicex are therefore passed over, and the fourth line
// wins over the later alice entry. Its numbers may carry a sign, +1001 giving 1001 and -7 staying
// -7, and the carriage return at its end does no harm.
TEST(LookupUser, ReadsTheFirstWellFormedMatch) {
  FakeHost host;
  writeText(host.paths().passwd,
            "# alice:x:1:1::/nowhere:/bin/sh\n"
            "alice:x:5:5::/six-fields\n"
            "alicex:x:6:6::/other:/bin/sh\n"
            "alice:x:+1001:-7:Alice:/home/alice:/bin/sh\r\n"
            "alice:x:1002:1002::/later:/bin/sh\n"
            "nohome:x:1003:1003:::/bin/sh\n");
  StatusOr<PasswdEntry> alice = lookupUser("alice", host.paths().passwd);
  ASSERT_TRUE(alice) << alice.error().text();
  EXPECT_EQ(alice->UID, 1001);
  EXPECT_EQ(alice->GID, -7);
  EXPECT_EQ(alice->Home, "/home/alice");

  // An empty home field is a successful lookup with an empty Home. Rejecting it is left to the
  // caller that needs a directory, as writeAuthorizedKeys does with "missing home dir for".
  StatusOr<PasswdEntry> nohome = lookupUser("nohome", host.paths().passwd);
  ASSERT_TRUE(nohome) << nohome.error().text();
  EXPECT_EQ(nohome->Home, "");
}

// One passwd file without a usable entry for bob, and the text the error has to begin with.
struct LookupErrorCase {
  const char* name;
  std::string content;
  std::string error;
};

// Once a complete line for bob is found, its numbers must parse: a bad one ends the lookup instead
// of moving on to a later good line. Numbers take at most one sign and no blanks, so "+-1" and "
// 2" are invalid, while twenty nines are reported as out of range.
TEST(LookupUser, Errors) {
  const LookupErrorCase cases[] = {
      {"bad uid wins over a later good line", "bob:x:12a:1::/h:/bin/sh\nbob:x:1:1::/h:/bin/sh\n",
       R"(parse uid for bob: invalid number "12a")"},
      {"empty uid", "bob:x::1::/h:/bin/sh\n", R"(parse uid for bob: invalid number "")"},
      {"sign only", "bob:x:-:1::/h:/bin/sh\n", R"(parse uid for bob: invalid number "-")"},
      {"two signs", "bob:x:+-1:1::/h:/bin/sh\n", R"(parse uid for bob: invalid number "+-1")"},
      {"uid out of range", "bob:x:99999999999999999999:1::/h:/bin/sh\n",
       R"(parse uid for bob: number "99999999999999999999" out of range)"},
      {"bad gid", "bob:x:1: 2::/h:/bin/sh\n", R"(parse gid for bob: invalid number " 2")"},
      {"not listed", "root:x:0:0::/root:/bin/sh\n", "user bob not found"},
      {"over-long line", longLine(kMaxLineBytes + 1) + "\nbob:x:1:1::/h:/bin/sh\n",
       "scan passwd: line longer than 65536 bytes in "},
  };
  FakeHost host;
  for (const LookupErrorCase& c : cases) {
    writeText(host.paths().passwd, c.content);
    StatusOr<PasswdEntry> bob = lookupUser("bob", host.paths().passwd);
    ASSERT_FALSE(bob) << c.name;
    // Compares only the beginning because the over-long line message goes on after "in " with text
    // that depends on the host. The literal 65536 in that row also pins the value of
    // kMaxLineBytes.
    EXPECT_THAT(bob.error().text(), testing::StartsWith(c.error)) << c.name;
  }
  StatusOr<PasswdEntry> missing = lookupUser("bob", host.root() + "/nope");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().text(), testing::StartsWith("open passwd: open "));
}

TEST(UserExists, AnswersFromTheExitStatus) {
  FakeHost host;
  host.addUser("alice", 1001);
  StatusOr<bool> alice = userExists("alice");
  ASSERT_TRUE(alice) << alice.error().text();
  EXPECT_TRUE(*alice);
  StatusOr<bool> bob = userExists("bob");
  ASSERT_TRUE(bob) << bob.error().text();
  EXPECT_FALSE(*bob);
  // A nonzero status from id means "no such user" rather than an error, and 2 is used to show that
  // the answer does not hinge on one particular status.
  host.failWhen("id -u alice", 2);
  alice = userExists("alice");
  ASSERT_TRUE(alice) << alice.error().text();
  EXPECT_FALSE(*alice);
  EXPECT_THAT(host.calls(), ElementsAre("id -u alice", "id -u bob", "id -u alice"));

  // When id cannot be started there is no exit status to judge, so the result must be an error.
  // Answering false would make an existing account look absent.
  host.removeTool("id");
  StatusOr<bool> gone = userExists("alice");
  ASSERT_FALSE(gone);
  EXPECT_THAT(gone.error().text(), testing::StartsWith("start id: "));
}

// An empty shell means that no -s option is passed, which leaves the choice of shell to useradd.
struct CreateCase {
  bool createHome;
  const char* shell;
  const char* command;
};

// Pins the whole command line, order included. One of -m and -M is passed in each case, so the
// host's own useradd default for home directories never decides. The account name comes last,
// after the options.
TEST(CreateUser, ArgumentLists) {
  const CreateCase cases[] = {
      {false, "", "useradd -U -G quillmere -M carol"},
      {false, "/bin/bash", "useradd -U -G quillmere -M -s /bin/bash carol"},
      {true, "/bin/zsh", "useradd -U -G quillmere -m -s /bin/zsh carol"},
      {true, "", "useradd -U -G quillmere -m carol"},
  };
  for (const CreateCase& c : cases) {
    // A new host for each row starts with an empty call list, so ElementsAre can demand exactly
    // one command.
    FakeHost host;
    config::AccountPolicy policy = makePolicy({.shell = c.shell, .createHome = c.createHome});
    ASSERT_TRUE(createUser("carol", policy));
    EXPECT_THAT(host.calls(), ElementsAre(c.command));
  }
}

TEST(CreateUser, FailureNamesTheAccountAndTheExitStatus) {
  FakeHost host;
  host.failWhen("useradd *", 9);
  Status s = createUser("carol", {});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "useradd carol: exit status 9");
  EXPECT_TRUE(s.error().is(Errc::ExitStatus));
}

// One run of enforceCertificateOnly: the shell from the policy, the command to break, and the
// commands that should have been tried. The failing command is itself part of calls, since it was
// started before it returned its status.
struct StepsCase {
  const char* name;
  const char* shell;
  const char* failing;  // pattern, or nullptr
  std::vector<std::string> calls;
  const char* error;  // nullptr: success
};

// The order is lock the password, set the shell if there is one, clear the expiry date. Each step
// runs only if the one before succeeded, so a failed lock never leads to chage -E -1, which would
// lift an expiry set by disableAccount.
TEST(EnforceCertificateOnly, StepsStopAtTheFirstFailure) {
  const StepsCase cases[] = {
      {"with shell",
       "/bin/bash",
       nullptr,
       {"usermod -L dan", "usermod -s /bin/bash dan", "chage -E -1 dan"},
       nullptr},
      {"without shell", "", nullptr, {"usermod -L dan", "chage -E -1 dan"}, nullptr},
      {"lock fails",
       "/bin/bash",
       "usermod -L *",
       {"usermod -L dan"},
       "lock account dan: exit status 3"},
      {"shell fails",
       "/bin/bash",
       "usermod -s *",
       {"usermod -L dan", "usermod -s /bin/bash dan"},
       "set shell dan: exit status 3"},
      {"expiry fails",
       "",
       "chage *",
       {"usermod -L dan", "chage -E -1 dan"},
       "clear expiry dan: exit status 3"},
  };
  for (const StepsCase& c : cases) {
    FakeHost host;
    // Status 3 has no meaning of its own here; it only has to turn up again in the error text,
    // next to the step that failed.
    if (c.failing != nullptr) host.failWhen(c.failing, 3);
    Status s = enforceCertificateOnly("dan", makePolicy({.shell = c.shell}), std::nullopt);
    EXPECT_EQ(host.calls(), c.calls) << c.name;
    if (c.error == nullptr) {
      EXPECT_TRUE(s) << c.name << ": " << s.error().text();
    } else {
      ASSERT_FALSE(s) << c.name;
      EXPECT_EQ(s.error().text(), c.error) << c.name;
    }
  }
}

// Locking with usermod -L only blocks the password, so logins with a key or certificate need the
// second step: chage -E 0 sets an expiry date in the past. If the lock fails, the expiry is not
// attempted and the caller gets the error.
TEST(DisableAccount, LocksThenExpires) {
  {
    FakeHost host;
    ASSERT_TRUE(disableAccount("erin", std::nullopt));
    EXPECT_THAT(host.calls(), ElementsAre("usermod -L erin", "chage -E 0 erin"));
  }
  {
    FakeHost host;
    host.failWhen("usermod -L erin", 1);
    Status s = disableAccount("erin", std::nullopt);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "lock account erin: exit status 1");
    EXPECT_THAT(host.calls(), ElementsAre("usermod -L erin"));
  }
  {
    FakeHost host;
    host.failWhen("chage *", 1);
    Status s = disableAccount("erin", std::nullopt);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "expire account erin: exit status 1");
  }
}

TEST(EnsureGroup, CreatesOnlyAMissingGroup) {
  FakeHost host;
  // A new FakeHost already lists quillmere in its group file, so nothing may be run.
  ASSERT_TRUE(ensureGroup("quillmere", groupExists("quillmere", host.paths().group)));
  EXPECT_THAT(host.calls(), IsEmpty());

  writeText(host.paths().group, "root:x:0:\n");
  ASSERT_TRUE(ensureGroup("quillmere", groupExists("quillmere", host.paths().group)));
  EXPECT_THAT(host.calls(), ElementsAre("groupadd quillmere"));

  // Puts the group file back to one without quillmere, so that groupadd is reached again whatever
  // the earlier call may have changed.
  writeText(host.paths().group, "root:x:0:\n");
  host.failWhen("groupadd *", 10);
  Status s = ensureGroup("quillmere", groupExists("quillmere", host.paths().group));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "groupadd quillmere: exit status 10");

  // A failed lookup handed to ensureGroup comes back as its own error, with the text unchanged.
  // Taking it for "group missing" would run groupadd on a guess.
  Status missing = ensureGroup("quillmere", groupExists("quillmere", host.root() + "/nope"));
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().text(), testing::StartsWith("open group file: "));
}

// The -a matters: without it, usermod -G replaces the user's supplementary groups with the one
// given. Membership is not looked up first, so a second call runs the same command again, which
// does no harm to a member.
TEST(EnsureGroupMembership, AppendsEvenForAMember) {
  FakeHost host;
  ASSERT_TRUE(ensureGroupMembership("fay", "quillmere"));
  ASSERT_TRUE(ensureGroupMembership("fay", "quillmere"));
  EXPECT_THAT(host.calls(),
              ElementsAre("usermod -a -G quillmere fay", "usermod -a -G quillmere fay"));
  host.failWhen("usermod *", 6);
  Status s = ensureGroupMembership("fay", "quillmere");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "usermod add fay to quillmere: exit status 6");
}

TEST(CheckName, RefusesWhatAToolCouldMisread) {
  // Shows how narrow the rules are: "-" is refused only at the start, non-ASCII letters pass, and
  // digits are fine as long as the whole name does not read as a number. That is why "7up", "+"
  // and "1+1" pass while "007" and "+0" below do not.
  for (const char* good :
       {"alice_42", "a.b", "a-", "Ünal", "x", "qm_-5", "a@b", "7up", "+", "1+1"}) {
    EXPECT_TRUE(checkName(good)) << good;
  }
  // Names are judged as given, without trimming, so " alice " is refused. White space is tested
  // before control characters: tab and U+0085 are both, and are reported as white space. The name
  // with a NUL needs its explicit length of 3, or the string would end after "a".
  const std::pair<std::string, const char*> bad[] = {
      {"", "empty"},
      {".", "not a name"},
      {"..", "not a name"},
      {"-oProxyCommand=x", "begins with \"-\""},
      {"a/b", "contains \"/\""},
      {"a:b", "contains \":\""},
      {"a,b", "contains \",\""},
      {"a b", "contains white space"},
      {" alice ", "contains white space"},
      {"a\tb", "contains white space"},
      {"a\u00a0b", "contains white space"},
      {std::string("a\0b", 3), "contains a control character"},
      {"a\x1b[1mb", "contains a control character"},
      {"a\u0085b", "contains white space"},
      {"a\u009bb", "contains a control character"},
      // `id` looks these up as user IDs: "0" would find root.
      {"0", "reads as a user ID"},
      {"65534", "reads as a user ID"},
      {"007", "reads as a user ID"},
      {"+0", "reads as a user ID"},
  };
  for (const auto& [name, why] : bad) {
    Status s = checkName(name);
    ASSERT_FALSE(s) << name;
    EXPECT_THAT(s.error().text(), testing::StartsWith("invalid account name \"")) << name;
    EXPECT_THAT(s.error().text(), testing::EndsWith(why)) << name;
    // The RefusedAccount mark lets a caller tell a refusal from a tool or file that failed,
    // without reading the message.
    EXPECT_NE(s.error().find<RefusedAccount>(), nullptr) << name;
  }
}

// What a sync is asked to manage: only portable login names, so that no name shown to a
// person reads as another account's (the quoted form shows what cannot be seen).
TEST(CheckPortableName, Table) {
  // Builds the full message around a name that is already in its quoted form, so each row spells
  // out what a person would see.
  auto notPortable = [](std::string_view quoted) {
    return "refusing to manage account: name " + std::string(quoted) +
           " is not a portable login name";
  };
  const std::string longName(5000, 'a');
  // An empty second string means the name is accepted. The limit is 32 characters, with 33
  // refused. Invisible or direction-changing characters such as U+200B and U+202E are shown
  // escaped, while visible letters such as the Cyrillic U+0430 stay as they are. The 5000-byte
  // name is cut to 256, which leaves 5000 - 256 = 4744 bytes to report.
  const std::pair<std::string, std::string> cases[] = {
      {"alice_42", ""},
      {"Alice.Smith-2", ""},
      {"7up", ""},
      {std::string(32, 'a'), ""},
      {std::string(33, 'a'), notPortable("\"" + std::string(33, 'a') + "\"")},
      {"root\u200b", notPortable("\"root\\u200b\"")},
      {"\u202eevil", notPortable("\"\\u202eevil\"")},
      {"\u0430dmin", notPortable("\"\u0430dmin\"")},
      {"\u00dcnal", notPortable("\"\u00dcnal\"")},
      {"a@b", notPortable("\"a@b\"")},
      {"svc$", notPortable("\"svc$\"")},
      {longName, notPortable("\"" + std::string(256, 'a') + "... (4744 bytes cut)\"")},
      // What checkName refuses keeps its own, more precise reason.
      {"-x", "invalid account name \"-x\": begins with \"-\""},
      {".", "invalid account name \".\": not a name"},
      {"..", "invalid account name \"..\": not a name"},
      {"123", "invalid account name \"123\": reads as a user ID"},
      {"a\nb", "invalid account name \"a\\nb\": contains white space"},
  };
  for (const auto& [name, want] : cases) {
    Status s = checkPortableName(name);
    if (want.empty()) {
      EXPECT_TRUE(s) << name << ": " << s.error().text();
      continue;
    }
    ASSERT_FALSE(s) << name;
    EXPECT_EQ(s.error().text(), want);
    EXPECT_NE(s.error().find<RefusedAccount>(), nullptr) << want;
  }
}

TEST(CheckName, GuardsEveryTool) {
  FakeHost host;
  // As an argument this would be read by useradd or usermod as their groups option instead of as
  // an account. Every function below has to refuse it before starting a tool, which the empty call
  // list at the end proves.
  const std::string name = "-G";
  EXPECT_FALSE(userExists(name));
  EXPECT_FALSE(createUser(name, makePolicy({.shell = "/bin/sh"})));
  EXPECT_FALSE(enforceCertificateOnly(name, makePolicy({.shell = "/bin/sh"}), std::nullopt));
  EXPECT_FALSE(disableAccount(name, std::nullopt));
  EXPECT_FALSE(ensureGroupMembership(name, "quillmere"));
  // The group name is an argument of usermod too, so it is checked like the account name.
  EXPECT_FALSE(ensureGroupMembership("alice", name));
  // With an empty group file the group cannot be found, which is the case where ensureGroup would
  // otherwise go on to run groupadd.
  writeText(host.paths().group, "");
  EXPECT_FALSE(ensureGroup(name, groupExists(name, host.paths().group)));
  EXPECT_THAT(host.calls(), IsEmpty());
}

// A name from the server is cited cut to 256 bytes, so no error text or log line grows
// with it; the cut is marked with how much was left out.
TEST(Messages, CiteALongNameClipped) {
  FakeHost host;
  // Makes every tool fail, so each call below yields an error that cites the name. It has to be
  // set before the table, because the calls run while the array is being filled.
  host.failWhen("*", 9);
  // 1000 bytes cut to 256 leave 744 to report; one more byte in the name gives 745.
  const std::string name(1000, 'n');
  const std::string cited = std::string(256, 'n') + "... (744 bytes cut)";
  // The same for the name with one more byte.
  const std::string citedLonger = std::string(256, 'n') + "... (745 bytes cut)";
  config::AccountPolicy policy = makePolicy({.shell = "/bin/bash"});
  // The first entry has user ID 3000 and an empty home, which serves both the missing home and the
  // UID_MIN 5000 rows. The second belongs to the name plus "x" and has "y" as its user ID, for the
  // parse error at the end. The name plus "y" is in neither, so that lookup finds nobody.
  writeText(host.paths().passwd,
            name + ":x:3000:3000:::/bin/sh\n" + name + "x:x:y:1::/h:/bin/sh\n");
  const std::pair<Status, std::string> cases[] = {
      {createUser(name, policy), "useradd " + cited + ": exit status 9"},
      {enforceCertificateOnly(name, policy, std::nullopt),
       "lock account " + cited + ": exit status 9"},
      {disableAccount(name, std::nullopt), "lock account " + cited + ": exit status 9"},
      {ensureGroupMembership(name, "quillmere"),
       "usermod add " + cited + " to quillmere: exit status 9"},
      {ensureGroup(name, groupExists(name, host.paths().group)),
       "groupadd " + cited + ": exit status 9"},
      {checkName(name + " "), "invalid account name \"" + citedLonger + "\": contains white space"},
      {writeAuthorizedKeys(name, {}, lookupUser(name, host.paths().passwd)),
       "missing home dir for " + cited},
      {writeAuthorizedKeys(name + "y", {}, lookupUser(name + "y", host.paths().passwd)),
       "user " + citedLonger + " not found"},
      {refuseUnmanagedAccount(name, lookupUser(name, host.paths().passwd), {.min = 5000}),
       "refusing to manage system account " + cited + " (user ID 3000 is below UID_MIN 5000)"},
  };
  for (const auto& [status, want] : cases) {
    ASSERT_FALSE(status) << want;
    EXPECT_EQ(status.error().text(), want);
  }
  auto uid = lookupUser(name + "x", host.paths().passwd);
  ASSERT_FALSE(uid);
  EXPECT_THAT(uid.error().text(), testing::StartsWith("parse uid for " + citedLonger + ": "));
}

TEST(ReadUidRange, Settings) {
  constexpr std::int64_t kMin = kDefaultUidMin;
  constexpr std::int64_t kMax = kDefaultUidMax;
  // The last line for a key decides, even if its value is unusable: "UID_MAX 50000" followed by
  // "UID_MAX many" gives the default, not 50000. Missing, negative and non-numeric values also
  // fall back to the default. Blanks, a trailing remark and a carriage return are ignored, and
  // SUB_UID_MAX must not be taken for UID_MAX.
  const std::pair<std::string, UidRange> cases[] = {
      {"UID_MIN\t\t\t 500\n", {500, kMax}},
      {"UID_MIN 500\nUID_MIN 2000\n", {2000, kMax}},
      {"#UID_MIN 5\n", {kMin, kMax}},
      {"UID_MAX 60000\n", {kMin, 60000}},
      {"UID_MIN\n", {kMin, kMax}},
      {"UID_MIN lots\n", {kMin, kMax}},
      {"UID_MIN -4\n", {kMin, kMax}},
      {"  UID_MIN   1500  # site rule\r\n", {1500, kMax}},
      {"UID_MIN 1000\nUID_MAX 29999\n", {1000, 29999}},
      {"UID_MAX 70000\nUID_MAX 50000\n", {kMin, 50000}},
      {"UID_MAX 50000\nUID_MAX many\n", {kMin, kMax}},
      {"#UID_MAX 5\nSUB_UID_MAX 600100000\n", {kMin, kMax}},
      {"", {kMin, kMax}},
  };
  FakeHost host;
  for (const auto& [content, want] : cases) {
    writeText(host.paths().loginDefs, content);
    UidRange got = readUidRange(host.paths().loginDefs);
    EXPECT_EQ(got.min, want.min) << content;
    EXPECT_EQ(got.max, want.max) << content;
  }
  // A missing file gives both defaults and no error, since the function returns a plain range.
  UidRange missing = readUidRange(host.root() + "/nope");
  EXPECT_EQ(missing.min, kMin);
  EXPECT_EQ(missing.max, kMax);
}

// Both bounds are inclusive: with a minimum of 1500, ID 1499 is refused and 1500 accepted, and
// 60000 passes the default maximum but not one of 59999.
TEST(RefuseUnmanagedAccount, ByUserID) {
  FakeHost host;
  host.addUser("daemon", 1);
  host.addUser("low", 1499);
  host.addUser("edge", 1500);
  host.addUser("top", 60000);
  host.addUser("nobody", 65534);
  writeText(host.root() + "/broken", "bad:x:x:1::/h:/bin/sh\n");
  const std::string& passwd = host.paths().passwd;

  // Root is refused even when the range starts at 0, so a login.defs with UID_MIN 0 cannot open it
  // up. The message names no bound because none was broken.
  Status root = refuseUnmanagedAccount("root", lookupUser("root", passwd), {.min = 0});
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().text(), "refusing to manage system account root (user ID 0)");
  EXPECT_NE(root.error().find<RefusedAccount>(), nullptr);
  Status daemon = refuseUnmanagedAccount("daemon", lookupUser("daemon", passwd), {});
  ASSERT_FALSE(daemon);
  EXPECT_EQ(daemon.error().text(),
            "refusing to manage system account daemon (user ID 1 is below UID_MIN 1000)");
  EXPECT_FALSE(refuseUnmanagedAccount("low", lookupUser("low", passwd), {.min = 1500}));
  EXPECT_TRUE(refuseUnmanagedAccount("edge", lookupUser("edge", passwd), {.min = 1500}));
  EXPECT_TRUE(refuseUnmanagedAccount("top", lookupUser("top", passwd), {}));
  Status nobody = refuseUnmanagedAccount("nobody", lookupUser("nobody", passwd), {});
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().text(),
            "refusing to manage account nobody (user ID 65534 is above UID_MAX 60000)");
  EXPECT_NE(nobody.error().find<RefusedAccount>(), nullptr);
  EXPECT_FALSE(
      refuseUnmanagedAccount("top", lookupUser("top", passwd), {.min = 1000, .max = 59999}));
  // Only known to a directory service: the tools decide.
  EXPECT_TRUE(refuseUnmanagedAccount("ldapuser", lookupUser("ldapuser", passwd), {.min = 1500}));
  // A broken entry is not the same as an absent one: its user ID is unknown, so the call fails. It
  // carries no RefusedAccount mark, because the lookup went wrong and no rule turned the account
  // down.
  Status broken = refuseUnmanagedAccount("bad", lookupUser("bad", host.root() + "/broken"), {});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().find<RefusedAccount>(), nullptr);
}

}  // namespace
}  // namespace quillmere::accounts
