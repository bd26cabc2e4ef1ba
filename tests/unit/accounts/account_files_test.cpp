/*
 * Checks account data read from passwd, shadow and group in two ways: as one snapshot, and as a
 * passwd file followed while it changes. The Snapshot tests write fixture files through a
 * FakeHost, call AccountFiles::Read and compare facts, lookup and groupExists with what was
 * written, with lookupUser as the reference for lookups. The Followed tests drive a FollowedFile
 * directly, where a refresh comes before a line is asked for. Many tests depend on the order of
 * read, change and second question, because they check which changes a reader notices.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "accounts/internal.h"
#include "fake_host.h"

namespace quillmere::accounts {
namespace {

using test::FakeHost;
using test::writeText;
using ::testing::StartsWith;

// The leading "!" is what makes this a locked password; the same hash without it counts as
// unlocked in the cases below. It equals the hash that addConvergedUser writes.
constexpr const char* kLocked = "!$y$j9T$salt$hash";

// A host where alice is in the certificate-only state and in the managed group.
class Snapshot : public ::testing::Test {
 protected:
  // addConvergedUser writes only passwd and shadow, so the group needs its own call. alice comes
  // second in the list, so finding her takes a split at the comma.
  Snapshot() {
    host_.addConvergedUser("alice", 1500, "/bin/bash");
    host_.setManagedMembers("bob,alice");
  }
  // Takes a new snapshot on each call, so a test can rewrite a fixture and ask again. The true
  // asks for the account files as well as the group.
  std::optional<AccountFacts> facts(std::string_view name) {
    return AccountFiles::Read(host_.paths(), true).facts(name);
  }
  // The old content is read and joined before writeText truncates the file, so nothing is lost.
  void appendTo(const std::string& path, std::string_view text) {
    writeText(path, test::readText(path) + std::string(text));
  }
  FakeHost host_;
};

TEST_F(Snapshot, FactsOfAConvergedAccount) {
  std::optional<AccountFacts> alice = facts("alice");
  ASSERT_TRUE(alice);
  EXPECT_TRUE(alice->inManagedGroup);
  EXPECT_TRUE(alice->passwordLocked);
  EXPECT_EQ(alice->shell, "/bin/bash");
  EXPECT_EQ(alice->expiry, "");
}

// One state of alice's three files, then the two answers expected from it. The lock needs both
// password fields, since either file may hold a hash.
struct FactsCase {
  const char* name;
  std::string passwdField;  // the second passwd field
  std::string hash;         // the shadow hash
  std::string expiry;
  std::string members;  // of the managed group
  bool locked;
  bool member;
};

// Rows mostly vary one field against a locked member. A lock needs "!" at the start of the shadow
// hash, and a passwd field that is "x" or starts with "!" too. Expiry comes back as the text in
// the file and does not affect the lock. A member must match exactly between commas: "bob, alice"
// holds " alice" with its blank, which is not alice.
TEST_F(Snapshot, WhatEachFieldSays) {
  const FactsCase cases[] = {
      {"locked, hash in shadow", "x", kLocked, "", "alice", true, true},
      {"unlocked hash", "x", "$y$j9T$salt$hash", "", "alice", false, true},
      {"no password at all", "x", "", "", "alice", false, true},
      {"star is not a lock", "x", "*", "", "alice", false, true},
      // usermod -L locks a hash kept in passwd too.
      {"hash in passwd", "$1$abc", kLocked, "", "alice", false, true},
      {"locked in both", "!$1$abc", kLocked, "", "alice", true, true},
      {"expired", "x", kLocked, "0", "alice", true, true},
      {"expiry date", "x", kLocked, "20000", "alice", true, true},
      {"only member", "x", kLocked, "", "alice", true, true},
      {"first of several", "x", kLocked, "", "alice,bob", true, true},
      {"a longer name only", "x", kLocked, "", "alice2,xalice", true, false},
      {"no members", "x", kLocked, "", "", true, false},
      {"blank around the name", "x", kLocked, "", "bob, alice", true, false},
  };
  // Every row rewrites all three files, so nothing carries over from the row before.
  for (const FactsCase& c : cases) {
    writeText(host_.paths().passwd, "alice:" + c.passwdField + ":1500:1500::/h:/bin/sh\n");
    // Shadow has nine fields and the expiry is the eighth; the empty seventh before it must stay,
    // or the expiry would land in the wrong place.
    writeText(host_.paths().shadow, "alice:" + c.hash + ":19000:0:99999:7::" + c.expiry + ":\n");
    host_.setManagedMembers(c.members);
    std::optional<AccountFacts> alice = facts("alice");
    ASSERT_TRUE(alice) << c.name;
    EXPECT_EQ(alice->passwordLocked, c.locked) << c.name;
    EXPECT_EQ(alice->inManagedGroup, c.member) << c.name;
    EXPECT_EQ(alice->expiry, c.expiry) << c.name;
    EXPECT_EQ(alice->shell, "/bin/sh") << c.name;
  }
}

// A readable group file without the managed group is a clear answer, not a doubt: alice keeps her
// facts and is no member. A group file that is gone takes the facts away, as the next test shows.
TEST_F(Snapshot, AMissingManagedGroupHasNoMembers) {
  writeText(host_.paths().group, "root:x:0:\n");
  std::optional<AccountFacts> alice = facts("alice");
  ASSERT_TRUE(alice);
  EXPECT_FALSE(alice->inManagedGroup);
}

// Any doubt about an entry leaves the account without facts: its tools then run as always.
TEST_F(Snapshot, DoubtMeansNoFacts) {
  struct Case {
    const char* name;
    std::function<void(FakeHost&)> change;
  };
  // One byte over the limit. It is put after alice's good entry, so a reader that stopped at her
  // line would miss it.
  const std::string long_ = std::string(kMaxLineBytes + 1, 'x') + "\n";
  const Case cases[] = {
      {"no shadow file", [](FakeHost& h) { std::filesystem::remove(h.paths().shadow); }},
      {"shadow unreadable",
       [](FakeHost& h) {
         // A directory in the file's place cannot be read even by root, whom permission bits would
         // not stop. The file has to go first, as no directory can be created over it.
         std::filesystem::remove(h.paths().shadow);
         std::filesystem::create_directories(h.paths().shadow);
       }},
      {"no passwd file", [](FakeHost& h) { std::filesystem::remove(h.paths().passwd); }},
      {"no group file", [](FakeHost& h) { std::filesystem::remove(h.paths().group); }},
      {"not in shadow", [](FakeHost& h) { writeText(h.paths().shadow, "root:*:1:0:9:7:::\n"); }},
      {"only a directory service knows it",
       [](FakeHost& h) { writeText(h.paths().passwd, "root:x:0:0::/root:/bin/sh\n"); }},
      {"second passwd line", [](FakeHost& h) { h.addUser("alice", 1501); }},
      {"second shadow line", [](FakeHost& h) { h.addShadow("alice", kLocked, ""); }},
      {"short shadow line",
       [&](FakeHost& h) { writeText(h.paths().shadow, "alice:!x:19000:0:99999:7:\n"); }},
      {"short passwd line before a good one",
       [](FakeHost& h) {
         // The first line has six fields instead of seven. A lookup skips such a line and takes
         // the next one, but facts are refused because the name appears on a malformed line.
         writeText(h.paths().passwd, "alice:x:1:1::/h\n" + test::readText(h.paths().passwd));
       }},
      {"user ID not a number",
       [](FakeHost& h) { writeText(h.paths().passwd, "alice:x:15x:1500::/h:/bin/bash\n"); }},
      {"over-long passwd line after it",
       [&](FakeHost& h) { writeText(h.paths().passwd, test::readText(h.paths().passwd) + long_); }},
      {"over-long shadow line after it",
       [&](FakeHost& h) { writeText(h.paths().shadow, test::readText(h.paths().shadow) + long_); }},
      {"managed group twice",
       [](FakeHost& h) {
         // The two lines disagree about alice, so taking either one would be a guess.
         writeText(h.paths().group, "quillmere:x:999:alice\nquillmere:x:998:\n");
       }},
      {"managed group line without members field",
       [](FakeHost& h) { writeText(h.paths().group, "quillmere:x:999\n"); }},
  };
  // Each case gets its own host, as the changes are destructive. The facts are asserted before the
  // change too, so their absence afterwards can only come from the change.
  for (const Case& c : cases) {
    FakeHost host;
    host.addConvergedUser("alice", 1500, "/bin/bash");
    host.setManagedMembers("alice");
    ASSERT_TRUE(AccountFiles::Read(host.paths(), true).facts("alice")) << c.name;
    c.change(host);
    EXPECT_FALSE(AccountFiles::Read(host.paths(), true).facts("alice")) << c.name;
  }
}

TEST_F(Snapshot, ReadOnceAndTrustedUntilATouch) {
  AccountFiles files = AccountFiles::Read(host_.paths(), true);
  // What happens to the files later is not seen by the snapshot...
  writeText(host_.paths().passwd, "alice:x:1600:1600::/elsewhere:/bin/sh\n");
  // This hash has no "!", so a fresh read would report an unlocked password. The snapshot must
  // still say locked.
  writeText(host_.paths().shadow, "alice:$y$open:19000:0:99999:7:::\n");
  ASSERT_TRUE(files.facts("alice"));
  EXPECT_TRUE(files.facts("alice")->passwordLocked);
  StatusOr<PasswdEntry> entry = files.lookup("alice");
  ASSERT_TRUE(entry) << entry.error().text();
  EXPECT_EQ(entry->UID, 1500);
  // ... until a tool of the sync runs for the account: then it has no facts, and a lookup
  // reads the file again, as a lookup always did.
  files.touched("alice");
  EXPECT_FALSE(files.facts("alice"));
  entry = files.lookup("alice");
  ASSERT_TRUE(entry) << entry.error().text();
  EXPECT_EQ(entry->UID, 1600);
  EXPECT_EQ(entry->Home, "/elsewhere");
}

TEST_F(Snapshot, LookupAnswersAsTheFileScanDoes) {
  // Names the snapshot does not hold (an account created during the sync) are scanned for.
  AccountFiles files = AccountFiles::Read(host_.paths(), true);
  // Added after the snapshot was taken, so the answer can only come from the file.
  host_.addUser("carol", 1700);
  StatusOr<PasswdEntry> carol = files.lookup("carol");
  ASSERT_TRUE(carol) << carol.error().text();
  EXPECT_EQ(carol->UID, 1700);

  // Content of passwd and the start of the expected error, empty where bob must be found. A bad
  // user ID or an over-long line ends the search even with a good bob line after it, while the
  // six-field line is passed over and the next one gives user ID 1 and group ID 2.
  const std::pair<std::string, std::string> files_[] = {
      {"bob:x:12a:1::/h:/bin/sh\nbob:x:1:1::/h:/bin/sh\n", R"(parse uid for bob: invalid number)"},
      {"bob:x:5:5::/six\nbob:x:1:2:Bob:/home/bob:/bin/sh\n", ""},
      {"root:x:0:0::/root:/bin/sh\n", "user bob not found"},
      {std::string(kMaxLineBytes + 1, 'x') + "\nbob:x:1:1::/h:/bin/sh\n",
       "scan passwd: line longer than"},
  };
  for (const auto& [content, error] : files_) {
    writeText(host_.paths().passwd, content);
    // The plain scan is the reference: the snapshot must agree on success or failure, and on the
    // full error text.
    StatusOr<PasswdEntry> scanned = lookupUser("bob", host_.paths().passwd);
    StatusOr<PasswdEntry> snapshot = AccountFiles::Read(host_.paths(), true).lookup("bob");
    ASSERT_EQ(bool(scanned), bool(snapshot)) << content;
    if (error.empty()) {
      ASSERT_TRUE(snapshot) << snapshot.error().text();
      EXPECT_EQ(snapshot->UID, 1);
      EXPECT_EQ(snapshot->GID, 2);
      EXPECT_EQ(snapshot->Home, "/home/bob");
    } else {
      ASSERT_FALSE(snapshot) << content;
      EXPECT_THAT(snapshot.error().text(), StartsWith(error));
      EXPECT_EQ(snapshot.error().text(), scanned.error().text());
    }
  }
}

TEST_F(Snapshot, GroupExistsAsTheFileScanDoes) {
  // The managed group of many accounts is one long line.
  std::string members = "alice";
  // Makes 5 + 60000 + 38890 = 98895 bytes: "alice", then ",user_" ten thousand times, then the
  // digits. The assertion below keeps the test meaningful should the limit grow. Group lines are
  // thus not held to the limit that makes a passwd or shadow line unreadable.
  for (int i = 0; i < 10000; ++i) members += ",user_" + std::to_string(i);
  ASSERT_GT(members.size(), kMaxLineBytes);
  host_.setManagedMembers(members);
  AccountFiles files = AccountFiles::Read(host_.paths(), true);
  StatusOr<bool> exists = files.groupExists("quillmere");
  ASSERT_TRUE(exists) << exists.error().text();
  EXPECT_TRUE(*exists);
  ASSERT_TRUE(files.facts("alice"));
  EXPECT_TRUE(files.facts("alice")->inManagedGroup);

  // A group missing from a readable file is the answer false; a missing file is an error, so a
  // caller can tell the two apart.
  writeText(host_.paths().group, "root:x:0:\n");
  exists = AccountFiles::Read(host_.paths(), false).groupExists("quillmere");
  ASSERT_TRUE(exists) << exists.error().text();
  EXPECT_FALSE(*exists);
  std::filesystem::remove(host_.paths().group);
  exists = AccountFiles::Read(host_.paths(), false).groupExists("quillmere");
  ASSERT_FALSE(exists);
  EXPECT_THAT(exists.error().text(), StartsWith("open group file: "));
}

// alice's entries are intact here, so she lacks facts only because the second argument is false.
TEST_F(Snapshot, WithoutAccountsOnlyTheGroupIsRead) {
  AccountFiles files = AccountFiles::Read(host_.paths(), false);
  EXPECT_FALSE(files.facts("alice"));
  StatusOr<bool> exists = files.groupExists("quillmere");
  ASSERT_TRUE(exists);
  EXPECT_TRUE(*exists);
}

// passwd followed while the tools of a sync change it.
class Followed : public ::testing::Test {
 protected:
  // root's line takes 26 bytes with its line end, so alice's starts at offset 26, and the whole
  // text is 56 bytes long.
  static constexpr std::string_view kStart =
      "root:x:0:0::/root:/bin/sh\nalice:x:1500:1500::/a:/bin/sh\n";
  Followed() { writeText(path_, kStart); }
  // Refreshes before each question, so it answers for the file as it is now. Nothing comes back
  // both when the file cannot be read whole and when the name has no entry; tests that must tell
  // these apart call refresh themselves. The line is copied because a view does not own its text.
  std::optional<std::string> lineOf(std::string_view name) {
    if (!passwd_.refresh()) return std::nullopt;
    const std::optional<std::string_view> line = passwd_.file().line(name);
    return line ? std::optional<std::string>(*line) : std::nullopt;
  }
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // next refresh.
  void append(std::string_view text) { std::ofstream(path_, std::ios::app) << text; }
  // Overwrites bytes in place, the file keeping its inode.
  void overwriteAt(std::size_t offset, std::string_view text) {
    // Opening for both reading and writing keeps the existing content; an output stream alone
    // would truncate it.
    std::fstream f(path_, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(offset));
    f << text;
  }

  FakeHost host_;
  std::string path_ = host_.paths().passwd;
  // Entries have 7 fields, and a line of 65 characters is already too long for the limit of 64.
  // The members must stay in this order, as each is initialised from the one before.
  FollowedFile passwd_{path_, 7, 64};
};

TEST_F(Followed, AnAppendIsReadOnFromTheLastReadEnd) {
  // Room between the first line and the end, which is checked to be as it was.
  std::string comments;
  // Ten lines of 42 bytes put 420 bytes between root's line and alice's, which keeps the
  // overwritten start of the file away from its end.
  for (int i = 0; i < 10; ++i) comments += "#" + std::string(40, '-') + "\n";
  writeText(path_, "root:x:0:0::/root:/bin/sh\n" + comments + "alice:x:1500:1500::/a:/bin/sh\n");
  ASSERT_EQ(lineOf("alice"), "alice:x:1500:1500::/a:/bin/sh");
  EXPECT_EQ(lineOf("carol"), std::nullopt);
  // A change in place before the end of the last read, that end unchanged, is not read again:
  // what shows that only the appended part was.
  overwriteAt(0, "rooT");
  // The carriage return is not part of the line handed back. The second alice line checks that
  // appended text does not replace an entry already known.
  append("carol:x:1700:1700::/c:/bin/sh\r\nalice:x:1:1::/dup:/bin/sh\n");
  EXPECT_EQ(lineOf("carol"), "carol:x:1700:1700::/c:/bin/sh");
  EXPECT_EQ(lineOf("root"), "root:x:0:0::/root:/bin/sh");
  EXPECT_EQ(lineOf("rooT"), std::nullopt);
  // The first entry of a name is its entry, as for a scan.
  EXPECT_EQ(lineOf("alice"), "alice:x:1500:1500::/a:/bin/sh");
}

TEST_F(Followed, ReadWholeAgainWhenTheFileIsNotTheOneReadOn) {
  constexpr std::string_view kBob = "bob:x:1600:1600::/b:/bin/sh\n";
  // The flags say which names must have an entry after the change.
  struct Case {
    const char* name;
    std::function<void()> change;
    bool root, alice, bob;
  };
  const Case cases[] = {
      {"unchanged", [] {}, true, true, false},
      {"replaced by a new file, as the tools do",
       [&] {
         writeText(path_ + ".new", "root:x:0:0::/root:/bin/sh\n" + std::string(kBob));
         std::filesystem::rename(path_ + ".new", path_);
       },
       true, false, true},
      {"shrunk in place", [&] { writeText(path_, kBob); }, false, false, true},
      {"its end rewritten in place, then appended to",
       [&] {
         // Bob's 28 bytes replace all but the last two of alice's 30, leaving a stray "h" line.
         // The file has then grown on the same inode, like a plain append, so only a comparison of
         // its old end reveals the rewrite.
         overwriteAt(26, kBob);
         append("carol:x:1700:1700::/c:/bin/sh\n");
       },
       true, false, true},
  };
  for (const Case& c : cases) {
    writeText(path_, kStart);
    // A new follower per case forgets the previous one, and the assertion below makes it read the
    // start text before the change.
    passwd_ = FollowedFile(path_, 7, 64);
    ASSERT_EQ(lineOf("alice"), "alice:x:1500:1500::/a:/bin/sh") << c.name;
    c.change();
    EXPECT_EQ(lineOf("root").has_value(), c.root) << c.name;
    EXPECT_EQ(lineOf("alice").has_value(), c.alice) << c.name;
    EXPECT_EQ(lineOf("bob").has_value(), c.bob) << c.name;
  }
}

TEST_F(Followed, ALastLineWithoutItsEndIsReadAgainWhenCompleted) {
  append("carol:x:1700:1700::/c");
  EXPECT_EQ(lineOf("carol"), std::nullopt);  // six fields so far: not an entry
  // Reading on from the old end of the file would see just ":/bin/sh", so the unfinished line has
  // to be read again from its start.
  append(":/bin/sh\n");
  EXPECT_EQ(lineOf("carol"), "carol:x:1700:1700::/c:/bin/sh");
}

TEST_F(Followed, WhatCannotBeReadWholeSaysNothing) {
  ASSERT_TRUE(passwd_.refresh());
  // One over-long line fails the whole refresh, although the entries before it are well formed.
  append(std::string(65, 'x') + "\n");
  EXPECT_FALSE(passwd_.refresh());
  // Until it reads whole again.
  writeText(path_, "bob:x:1600:1600::/b:/bin/sh\n");
  EXPECT_EQ(lineOf("bob"), "bob:x:1600:1600::/b:/bin/sh");
  std::filesystem::remove(path_);
  EXPECT_FALSE(passwd_.refresh());
  std::filesystem::create_directory(path_);
  EXPECT_FALSE(passwd_.refresh());
}

// After a touch, lookups of other names follow the current passwd too. That bob was not found is
// not remembered: once added, he is found with user ID 1800.
TEST_F(Snapshot, ATouchedNameIsLookedUpInPasswdAsItIsNow) {
  AccountFiles files = AccountFiles::Read(host_.paths(), true);
  files.touched("alice");
  host_.addUser("carol", 1700);
  StatusOr<PasswdEntry> carol = files.lookup("carol");
  ASSERT_TRUE(carol) << carol.error().text();
  EXPECT_EQ(carol->UID, 1700);
  StatusOr<PasswdEntry> missing = files.lookup("bob");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "user bob not found");
  EXPECT_EQ(missing.error().kind(), Errc::NotExist);
  host_.addUser("bob", 1800);
  StatusOr<PasswdEntry> bob = files.lookup("bob");
  ASSERT_TRUE(bob) << bob.error().text();
  EXPECT_EQ(bob->UID, 1800);
  // One that cannot be followed is scanned: the scan's error.
  appendTo(host_.paths().passwd, std::string(kMaxLineBytes + 1, 'x') + "\n");
  // dave's entry is valid but stands behind the over-long line, where the scan stops before
  // reaching it.
  host_.addUser("dave", 1900);
  StatusOr<PasswdEntry> dave = files.lookup("dave");
  ASSERT_FALSE(dave);
  EXPECT_EQ(dave.error().text(), lookupUser("dave", host_.paths().passwd).error().text());
  EXPECT_THAT(dave.error().text(), StartsWith("scan passwd: line longer than"));
}

}  // namespace
}  // namespace quillmere::accounts
