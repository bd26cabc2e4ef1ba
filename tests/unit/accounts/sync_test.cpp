/*
 * Checks account sync from the naming of accounts through the state file to whole runs of syncWith
 * on a FakeHost, where each tool call is logged and can be made to fail or to request a stop. A
 * typical test sets up accounts and the recorded state, runs one sync, and compares the call log,
 * the returned result and the bytes of the state file. The recorded state links one sync to the
 * next: it tells which accounts to revoke, and which are managed already and so are not taken
 * over. A sync reads the state, sees to the group, revokes, then ensures the listed users, and
 * saves at the end, and many expected call lists and first errors depend on that order. Later
 * tests stop a sync by a cancelled context or by a time budget read from a fake clock, and count
 * read calls to keep long syncs cheap.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "accounts/internal.h"
#include "common/context.h"
#include "fake_host.h"

namespace quillmere::accounts {
namespace {

using test::FakeHost;
using test::makePolicy;
using test::modeOf;
using test::readText;
using test::testUid;
using test::writeText;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// A template, the two values filled into it, and the account name that must come out after
// cleaning, cutting and, if nothing is left, the fallback name.
struct RenderCase {
  const char* tmpl;
  std::string username;
  std::int64_t id;
  const char* want;
};

// "Alice.Smith" with 42 fills to "Alice.Smith_42"; capitals become small and the dot an
// underscore, giving "alice_smith_42". Separators at both ends are trimmed, so a bare -5 becomes
// "5". If nothing is left, the name is "qm_" and the user ID. The cut to 32 bytes comes after the
// trimming, which is why a separator can remain at the end. The literal with \xff is split because
// the "b" after it would otherwise be read as part of the escape.
TEST(RenderUsername, Table) {
  const RenderCase cases[] = {
      {"{{username}}_{{user_id}}", "Alice.Smith", 42, "alice_smith_42"},
      {"{{username}}_{{user_id}}", "Ünal", 7, "nal_7"},
      {"{{username}}", "***", 7, "qm_7"},
      {"{{username}}", "", -5, "qm_-5"},
      {"{{username}}_{{user_id}}", "bob", -5, "bob_-5"},
      {"{{user_id}}", "", -5, "5"},
      // 30 letters and "_42" clean to 33 bytes: the cut drops the last digit.
      {"{{username}}_{{user_id}}", "abcdefghijklmnopqrstuvwxyz0123", 42,
       "abcdefghijklmnopqrstuvwxyz0123_4"},
      // 31 letters: the cut leaves the separator at the end.
      {"{{username}}_{{user_id}}", "abcdefghijklmnopqrstuvwxyz01234", 42,
       "abcdefghijklmnopqrstuvwxyz01234_"},
      {"{{username}}.{{username}}", "Bo", 1, "bo_bo"},
      {"qm-{{user_id}}", "x", 12, "qm-12"},
      {"{{username}}",
       "a\xff"
       "b",
       3, "a_b"},
      {"{{username}}", "--Üx__", 3, "x"},
      // The user ID is filled in after the username, so a username may hold the placeholder.
      {"{{username}}", "{{user_id}}", 9, "9"},
      {"static", "ignored", 4, "static"},
  };
  for (const RenderCase& c : cases) {
    EXPECT_EQ(renderUsername(c.tmpl, c.username, c.id), c.want) << c.tmpl << " " << c.username;
  }
}

// Cleaning by itself has no fallback: "__" and "ÀÉ" come out empty, and renderUsername supplies a
// name for such cases. A byte that is not valid UTF-8 counts as a separator too, so "x" followed
// by one is trimmed to "x".
TEST(SanitizeUsername, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"Alice.Smith_42", "alice_smith_42"},
      {"--x--", "x"},
      {"", ""},
      {"__", ""},
      {"ÀÉ", ""},
      {"a b\tc", "a_b_c"},
      {"x\xc3", "x"},
      {"MiXeD-Case", "mixed-case"},
  };
  for (const auto& [raw, want] : cases) EXPECT_EQ(sanitizeUsername(raw), want) << raw;
}

// The keys are ordered as text and not as numbers: "-3", "10", "42", "9". Whether the file is
// rewritten depends on its bytes, so a change in order, indent or the missing final newline would
// rewrite the file on each host once.
TEST(StateFile, ExactBytes) {
  const std::vector<ManagedAccount> accounts{
      {9, "nine"}, {10, "ten"}, {-3, "minus"}, {42, "alice_42"}};
  EXPECT_EQ(encodeState(accounts),
            "{\n"
            "  \"users\": {\n"
            "    \"-3\": {\n"
            "      \"user_id\": -3,\n"
            "      \"system_username\": \"minus\"\n"
            "    },\n"
            "    \"10\": {\n"
            "      \"user_id\": 10,\n"
            "      \"system_username\": \"ten\"\n"
            "    },\n"
            "    \"42\": {\n"
            "      \"user_id\": 42,\n"
            "      \"system_username\": \"alice_42\"\n"
            "    },\n"
            "    \"9\": {\n"
            "      \"user_id\": 9,\n"
            "      \"system_username\": \"nine\"\n"
            "    }\n"
            "  }\n"
            "}");
  // An empty list is written with both braces on one line, and not as null or an absent member.
  EXPECT_EQ(encodeState({}), "{\n  \"users\": {}\n}");
}

// What a state text reads as: the entries as "KEY=ID:NAME" in key order, or the error.
std::string readsAs(const StatusOr<StateEntries>& entries) {
  if (!entries) return "error: " + entries.error().text();
  std::string out;
  // Key and user ID are printed separately because they need not agree: an entry under "9" that
  // has no user_id reads as "9=0:a".
  for (const auto& [key, account] : *entries) {
    out += (out.empty() ? "" : " ") + key + "=" + std::to_string(account.UserID) + ":" +
           account.SystemUser;
  }
  return out;
}

// decodeStateDocument is the measure here: it reads the text as one document. decodeState must
// give the same entries or the same error for each text, whichever way it takes, so the quicker
// way may not be more lenient or word an error differently.
TEST(StateFile, ReadOneEntryAtATimeAsTheWholeDocumentReads) {
  struct Case {
    std::string text;
    bool usual;  // read one entry at a time
    std::string want;
    bool exact = true;  // else the text the reading begins with
  };
  // With a repeated key the last value counts, and an error in the earlier one is forgotten.
  // Errors are reported in key order: with "9", "10" and "11" all wrong, the string under "10" is
  // the one cited, although "9" stands first in the text. A change to either reader must keep both
  // habits.
  const Case cases[] = {
      {encodeState({{9, "nine"}, {10, "ten"}}), true, "10=10:ten 9=9:nine"},
      {R"({"users":{"1":{"user_id":1,"system_username":"dana_1"}}})", true, "1=1:dana_1"},
      {R"({"version":2,"users":{"1":{"USER_ID":1,"System_Username":"a"}},"x":null})", true,
       "1=1:a"},
      {R"({"users":{"1":{"user_id":1,"system_username":"a"},"1":{"user_id":1,)"
       R"("system_username":"b"}}})",
       true, "1=1:b"},
      {R"({"users":{"1":"bad","1":{"user_id":1,"system_username":"b"}}})", true, "1=1:b"},
      {R"({"users":{"1":{"user_id":1,"system_username":"b"},"1":7}})", true,
       "error: cannot decode number into managed account (expected an object)"},
      {R"({"users":{"9":{"user_id":"x"},"10":"ten","11":{"user_id":1.0}}})", true,
       "error: cannot decode string into managed account (expected an object)"},
      {R"({"users":{"9":{"user_id":9,"system_username":"a","extra":null}}})", true, "9=9:a"},
      {R"({"users":{"9":{"system_username":"a"}}})", true, "9=0:a"},
      {R"({"users":null})", true, ""},
      {R"({"other":1})", true, ""},
      {R"({})", true, ""},
      // Not the shape the agent writes: read as one document.
      {"null", false, ""},
      {"", false, "error: unexpected end of JSON input"},
      {R"({"users":[]})", false, "error: cannot decode array into users (expected an object)"},
      {R"({"Users":{"1":{"user_id":1,"system_username":"a"}}})", false, "1=1:a"},
      {R"({"users":{"1":{"user_id":1,"system_username":"a"}},"users":{}})", false, ""},
      {R"({"users":{"1":{"user_id":1,"system_username":"a","keys":[]}}})", false, "1=1:a"},
      {R"({"users":{"9":[],"10":{"user_id":10,"system_username":"a"}}})", false,
       "error: cannot decode array into managed account (expected an object)"},
      {R"({"meta":{},"users":{"1":{"user_id":1,"system_username":"a"}}})", false, "1=1:a"},
      {"{\"users\":{\"1\":{\"user_id\":1,\"system_username\":\"a\xff\"}}}", false,
       "1=1:a\xef\xbf\xbd"},
      {R"({"users":{"1":{"user_id":1})", false, "error: unexpected end of JSON input", false},
      {R"({"users":{}} x)", false, "error: syntax error at offset", false},
      {R"([1])", false, "error: cannot decode array into account state (expected an object)"},
  };
  for (const Case& c : cases) {
    const std::string whole = readsAs(decodeStateDocument(c.text));
    // A value here says only that the text has the shape this reader handles, not that it was read
    // without error: the case with 7 as its last entry counts as usual and still ends in an error.
    EXPECT_EQ(decodeUsualState(c.text).has_value(), c.usual) << c.text;
    EXPECT_EQ(readsAs(decodeState(c.text)), whole) << c.text;
    // For cases marked as not exact only the beginning is compared, since the rest of those
    // messages may give a position in the text.
    EXPECT_EQ(c.exact ? whole : whole.substr(0, c.want.size()), c.want) << c.text;
  }
}

// Three entries for user 5 become one with the name "third". Writing them all would repeat a key
// in the JSON. The order in the file comes from the keys, so "5" stands before "50" wherever the
// entries stood in the list.
TEST(StateFile, OfTwoEntriesOfOneUserTheLastIsRecorded) {
  const std::vector<ManagedAccount> accounts{
      {5, "first"}, {50, "fifty"}, {5, "second"}, {-5, "minus"}, {5, "third"}};
  EXPECT_EQ(encodeState(accounts), encodeState({{-5, "minus"}, {5, "third"}, {50, "fifty"}}));
  EXPECT_THAT(encodeState(accounts), Not(HasSubstr("first")));
  EXPECT_THAT(encodeState(accounts), Not(HasSubstr("second")));
}

TEST(StateFile, SaveCreatesPrivateDirectoryAndFile) {
  FakeHost host;
  // Two directories are absent on this path, so both have to be created. The check below masks the
  // mode with 0077, which leaves the bits for group and others; they must all be 0.
  std::string path = host.root() + "/state/deeper/accounts.json";
  ASSERT_TRUE(saveState(path, {{1, "a"}}));
  EXPECT_EQ(modeOf(host.root() + "/state/deeper") & 0077, 0u);
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(readText(path), encodeState({{1, "a"}}));

  ::chmod(path.c_str(), 0640);
  ASSERT_TRUE(saveState(path, {}));
  // The mode of an existing file is kept through the replacement; 0600 is only for a new one.
  EXPECT_EQ(modeOf(path), 0640u);
  EXPECT_EQ(readText(path), encodeState({}));

  // passwd is a regular file, so no directory can be made under its name, even by root. The error
  // names the directory step and not the write.
  Status s = saveState(host.paths().passwd + "/accounts.json", {});
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().text(), StartsWith("create state dir: "));
}

struct LoadCase {
  const char* name;
  std::string content;
  std::vector<std::pair<std::string, ManagedAccount>> want;
};

// The reader is lenient about what does not matter: unknown members, the case of member names, and
// a key that is not the user ID. The entry under "x" stays under "x" and takes its ID of 5 from
// the user_id inside.
TEST(StateFile, ReadingRules) {
  const LoadCase cases[] = {
      {"empty object", "{}", {}},
      {"null users", R"({"users": null})", {}},
      {"null document", "null", {}},
      {"empty users", R"({"users": {}})", {}},
      {"keys are not consulted",
       R"({"users": {"x": {"user_id": 5, "system_username": "a"}}})",
       {{"x", {5, "a"}}}},
      {"other members ignored",
       R"({"version": 3, "users": {"7": {"user_id": 7, "system_username": "b", "extra": [1]}}})",
       {{"7", {7, "b"}}}},
      {"member names ignore case",
       R"({"Users": {"8": {"User_ID": 8, "SYSTEM_USERNAME": "c"}}})",
       {{"8", {8, "c"}}}},
  };
  FakeHost host;
  std::string path = host.root() + "/accounts.json";
  for (const LoadCase& c : cases) {
    writeText(path, c.content);
    auto loaded = loadState(path);
    ASSERT_TRUE(loaded) << c.name << ": " << loaded.error().text();
    ASSERT_EQ(loaded->size(), c.want.size()) << c.name;
    for (const auto& [key, account] : c.want) {
      ASSERT_TRUE(loaded->contains(key)) << c.name;
      EXPECT_EQ(loaded->at(key).UserID, account.UserID) << c.name;
      EXPECT_EQ(loaded->at(key).SystemUser, account.SystemUser) << c.name;
    }
  }
  // A file that does not exist is an empty state and no error, since a host has none before its
  // first sync.
  auto missing = loadState(host.root() + "/none.json");
  ASSERT_TRUE(missing) << missing.error().text();
  EXPECT_TRUE(missing->empty());
}

// An empty file is a parse error, unlike an absent one, so a truncated state is not mistaken for a
// new host. A user ID must be a whole JSON number: both "1" in quotes and 1.5 are refused.
TEST(StateFile, ReadErrors) {
  const std::pair<std::string, const char*> cases[] = {
      {"{", "parse state: "},
      {"", "parse state: "},
      {R"({"users": []})", "parse state: "},
      {R"({"users": {"1": {"user_id": "1"}}})", "parse state: "},
      {R"({"users": {"1": {"user_id": 1.5}}})", "parse state: "},
      {R"({"users": {"1": 1}})", "parse state: "},
      {R"({"users": {}} trailing)", "parse state: "},
  };
  FakeHost host;
  std::string path = host.root() + "/accounts.json";
  for (const auto& [content, prefix] : cases) {
    writeText(path, content);
    auto loaded = loadState(path);
    ASSERT_FALSE(loaded) << content;
    EXPECT_THAT(loaded.error().text(), StartsWith(prefix)) << content;
  }
  std::filesystem::remove(path);
  // A directory under the file's name exists but cannot be read as a file. The prefix "read state:
  // " keeps this case apart from text that was read and is wrong.
  std::filesystem::create_directories(path);
  auto unreadable = loadState(path);
  ASSERT_FALSE(unreadable);
  EXPECT_THAT(unreadable.error().text(), StartsWith("read state: "));
}

// Without a system username the account name is rendered from the username by the policy's
// template; with one, that name is used as it is. Tests with names like "shared" or "bob" rely on
// the second form.
AccessUser listed(std::int64_t id, std::string username, std::string systemUsername = "") {
  AccessUser user;
  user.UserID = id;
  user.Username = std::move(username);
  user.SystemUsername = std::move(systemUsername);
  return user;
}

// The changes of a result as "Kind ID NAME", in order.
std::vector<std::string> changesOf(const Result& result) {
  std::vector<std::string> out;
  for (const AccessChange& change : result.Changes) {
    // The "?" stays only if a kind has no case in the switch. The comparison then fails with a
    // readable text and does not pass unnoticed.
    const char* kind = "?";
    switch (change.What) {
      case AccessChange::Kind::Created:
        kind = "created";
        break;
      case AccessChange::Kind::AddedToGroup:
        kind = "added";
        break;
      case AccessChange::Kind::ExpiryCleared:
        kind = "unexpired";
        break;
      case AccessChange::Kind::RevokedLocked:
        kind = "revoked-locked";
        break;
      case AccessChange::Kind::RevokedNotLocked:
        kind = "revoked";
        break;
      case AccessChange::Kind::TakenOver:
        kind = "taken-over";
        break;
    }
    // The local user ID is added only where the change carries one, as in "taken-over 7 bob uid
    // 1500".
    out.push_back(std::string(kind) + " " + std::to_string(change.UserID) + " " +
                  change.SystemUser +
                  (change.LocalUID ? " uid " + std::to_string(*change.LocalUID) : ""));
  }
  return out;
}

// Tells whether a file was replaced: a new file in the same place has another inode number even if
// its bytes are equal. It uses stat, so a link would give the number of its target.
ino_t inodeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// Sync on the fixture host, with the state directory inside it.
class SyncFlow : public ::testing::Test {
 protected:
  // Runs syncWith with no budget and, unless a test passes its own context, with one that is not
  // cancelled. Tests that loop over several hosts or need a budget call syncWith directly.
  std::pair<Result, Status> sync(const std::vector<AccessUser>& users,
                                 const config::AccountPolicy& policy,
                                 const Context& ctx = Context::Background()) {
    return syncWith(ctx, policy, stateDir(), users, host_.paths());
  }
  std::string stateDir() const { return host_.root() + "/state"; }
  std::string statePath() const { return stateDir() + "/accounts.json"; }
  // The ASSERT leaves this helper only and not the test that called it; a test would then go on
  // with no recorded state and fail in its later checks.
  void record(const std::vector<ManagedAccount>& accounts) {
    ASSERT_TRUE(saveState(statePath(), accounts));
  }
  std::vector<std::int64_t> recordedIDs() {
    auto loaded = loadState(statePath());
    EXPECT_TRUE(loaded);
    std::vector<std::int64_t> ids;
    if (loaded) {
      for (const auto& [key, account] : *loaded) ids.push_back(account.UserID);
    }
    // The state is keyed by text, where "10" comes before "9". Sorting the numbers lets tests list
    // the IDs in plain order.
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  std::string keysOf(std::string_view name) {
    return readText(host_.home(name) + "/.ssh/authorized_keys");
  }
  // Calls that name `word` as an argument.
  std::vector<std::string> callsNaming(std::string_view word) {
    std::vector<std::string> out;
    for (const std::string& call : host_.calls()) {
      // Only the last word of a call is compared, where the tools take the account name. The whole
      // word must match, so "a_1" does not find a call for "dana_1". A call without a blank has no
      // argument and is skipped.
      std::size_t blank = call.rfind(' ');
      if (blank != std::string::npos && std::string_view(call).substr(blank + 1) == word) {
        out.push_back(call);
      }
    }
    return out;
  }

  FakeHost host_;
  // Has a shell, so a full run of the steps includes "usermod -s /bin/bash". Tests that use
  // makePolicy({}) have no such step and expect one call less for each account.
  const config::AccountPolicy policy_ = makePolicy({.shell = "/bin/bash"});
};

TEST_F(SyncFlow, NewUserIsCreatedAndMadeCertificateOnly) {
  // A group file without the managed group makes groupadd the first call. The tests that leave the
  // fixture's file alone expect no such call.
  writeText(host_.paths().group, "root:x:0:\n");
  auto [result, status] = sync({listed(42, "Alice.Smith")}, policy_);
  ASSERT_TRUE(status) << status.error().text();
  // The account is created by useradd with the group and the shell, and the four steps for an
  // existing account still follow. A new account and an old one thus take the same path after
  // creation.
  EXPECT_THAT(host_.calls(),
              ElementsAre("groupadd quillmere", "id -u alice_smith_42",
                          "useradd -U -G quillmere -M -s /bin/bash alice_smith_42",
                          "usermod -a -G quillmere alice_smith_42", "usermod -L alice_smith_42",
                          "usermod -s /bin/bash alice_smith_42", "chage -E -1 alice_smith_42"));
  EXPECT_EQ(result.Applied, 1);
  EXPECT_EQ(result.Revoked, 0);
  ASSERT_EQ(result.Accounts.size(), 1u);
  EXPECT_EQ(result.Accounts[0].UserID, 42);
  EXPECT_EQ(result.Accounts[0].SystemUser, "alice_smith_42");
  EXPECT_TRUE(result.Accounts[0].Present);
  EXPECT_EQ(keysOf("alice_smith_42"), "");
  EXPECT_EQ(readText(statePath()), encodeState({{42, "alice_smith_42"}}));
  EXPECT_THAT(changesOf(result), ElementsAre("created 42 alice_smith_42"));
}

// A host where the files show every account of the list in place: no tool runs, and the
// state file, which already records the list, is not written again.
TEST_F(SyncFlow, ConvergedAccountsRunNoToolAndWriteNoState) {
  // Both accounts have passwd and shadow entries that fit the policy, and with the membership set
  // below there is nothing left to change.
  host_.addConvergedUser("dana_1", 1501, "/bin/bash");
  host_.addConvergedUser("eve_2", 1502, "/bin/bash");
  host_.setManagedMembers("dana_1,eve_2");
  std::filesystem::create_directories(host_.home("dana_1") + "/.ssh");
  // One account has a key of its own and the other has no .ssh directory. Both must end with an
  // empty file, which the sync writes itself, without a tool.
  writeText(host_.home("dana_1") + "/.ssh/authorized_keys", "ssh-ed25519 AAAA added\n");
  record({{1, "dana_1"}, {2, "eve_2"}});
  const ino_t stateInode = inodeOf(statePath());
  auto [result, status] = sync({listed(1, "dana"), listed(2, "eve")}, policy_);
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_THAT(host_.calls(), IsEmpty());
  EXPECT_EQ(result.Applied, 2);
  EXPECT_THAT(changesOf(result), IsEmpty());
  // The keys file is still emptied every cycle.
  EXPECT_EQ(keysOf("dana_1"), "");
  EXPECT_EQ(keysOf("eve_2"), "");
  EXPECT_EQ(inodeOf(statePath()), stateInode);
  EXPECT_EQ(readText(statePath()), encodeState({{1, "dana_1"}, {2, "eve_2"}}));
}

// How dana_1 differs from the policy, the calls that should put it right, and the changes that
// should be reported. The calls are compared with the whole log, so one for eve_2 would fail the
// case too.
struct DriftCase {
  const char* name;
  std::function<void(FakeHost&)> setUp;  // dana_1 on a host where eve_2 is in place
  std::vector<std::string> calls;        // those naming dana_1
  std::vector<std::string> changes;
};

// One setting off runs the one tool that changes it, with today's arguments, and only for
// that account; several run in today's order. Any doubt runs today's whole sequence.
TEST_F(SyncFlow, OnlyTheChangeThatIsDueRuns) {
  // Builds a setup step from the four things that can be off. The copied string_views stay valid
  // because they point to string literals. The members text ends with a comma, as in "dana_1,", so
  // that "eve_2" can be put right behind it.
  const auto dana = [](std::string_view hash, std::string_view shell, std::string_view expiry,
                       std::string_view members) {
    return [=](FakeHost& h) {
      h.addUser("dana_1", 1501, shell);
      h.addShadow("dana_1", hash, expiry);
      h.setManagedMembers(std::string(members) + "eve_2");
    };
  };
  // A "!" in front of the hash is how the shadow file marks a locked password. The same hash
  // without it is the unlocked case.
  constexpr const char* kLocked = "!$y$j9T$salt$hash";
  // Only creation, membership and a cleared expiry are reported as changes; a lock or a new shell
  // runs its tool without one. An empty password hash counts as unlocked. Without a shadow entry
  // it is not known what was off, so the whole sequence starts with id and no change is claimed.
  const DriftCase cases[] = {
      {"in place", dana(kLocked, "/bin/bash", "", "dana_1,"), {}, {}},
      {"not a member",
       dana(kLocked, "/bin/bash", "", ""),
       {"usermod -a -G quillmere dana_1"},
       {"added 1 dana_1"}},
      {"password unlocked",
       dana("$y$j9T$salt$hash", "/bin/bash", "", "dana_1,"),
       {"usermod -L dana_1"},
       {}},
      {"other shell", dana(kLocked, "/bin/sh", "", "dana_1,"), {"usermod -s /bin/bash dana_1"}, {}},
      {"expired",
       dana(kLocked, "/bin/bash", "0", "dana_1,"),
       {"chage -E -1 dana_1"},
       {"unexpired 1 dana_1"}},
      {"everything off",
       dana("", "/bin/sh", "20000", ""),
       {"usermod -a -G quillmere dana_1", "usermod -L dana_1", "usermod -s /bin/bash dana_1",
        "chage -E -1 dana_1"},
       {"added 1 dana_1", "unexpired 1 dana_1"}},
      {"no shadow entry",
       [](FakeHost& h) {
         h.addUser("dana_1", 1501, "/bin/bash");
         h.setManagedMembers("dana_1,eve_2");
       },
       {"id -u dana_1", "usermod -a -G quillmere dana_1", "usermod -L dana_1",
        "usermod -s /bin/bash dana_1", "chage -E -1 dana_1"},
       {}},
      {"created",
       [](FakeHost& h) { h.setManagedMembers("eve_2"); },
       {"id -u dana_1", "useradd -U -G quillmere -M -s /bin/bash dana_1",
        "usermod -a -G quillmere dana_1", "usermod -L dana_1", "usermod -s /bin/bash dana_1",
        "chage -E -1 dana_1"},
       {"created 1 dana_1"}},
  };
  for (const DriftCase& c : cases) {
    // Each case gets its own host, as the fixture's would keep the accounts and the calls of the
    // case before.
    FakeHost host;
    host.addConvergedUser("eve_2", 1502, "/bin/bash");
    c.setUp(host);
    // Accounts the agent manages already, so that none of them is taken over.
    ASSERT_TRUE(saveState(host.root() + "/state/accounts.json", {{1, "dana_1"}, {2, "eve_2"}}));
    auto [result, status] = syncWith(Context::Background(), policy_, host.root() + "/state",
                                     {listed(1, "dana"), listed(2, "eve")}, host.paths());
    ASSERT_TRUE(status) << c.name << ": " << status.error().text();
    EXPECT_EQ(host.calls(), c.calls) << c.name;
    EXPECT_EQ(changesOf(result), c.changes) << c.name;
    EXPECT_EQ(result.Applied, 2) << c.name;
  }
}

TEST_F(SyncFlow, AFailedToolStopsTheAccountsStepsAsBefore) {
  host_.addUser("dana_1", 1501, "/bin/sh");
  host_.addShadow("dana_1", "$y$open", "0");
  host_.setManagedMembers("");
  // The shell is the third of four steps. Membership and lock have run by then, and the expiry of
  // "0" stays, since chage is not reached.
  host_.failWhen("usermod -s *", 4);
  auto [result, status] = sync({listed(1, "dana")}, policy_);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), "set shell dana_1: exit status 4");
  EXPECT_THAT(host_.calls(), ElementsAre("usermod -a -G quillmere dana_1", "usermod -L dana_1",
                                         "usermod -s /bin/bash dana_1"));
  // The membership was really changed before the failure, so it is reported although the user's
  // sync failed as a whole. Present stays true because the account exists.
  EXPECT_THAT(changesOf(result), ElementsAre("added 1 dana_1"));
  EXPECT_TRUE(result.Accounts[0].Present);
}

// The state of a recorded account that is no longer listed, whether the policy locks on
// revocation, and what must follow. An empty list of changes stands for the case in which the
// account no longer exists.
struct RevokeCase {
  const char* name;
  bool lock;
  std::function<void(FakeHost&)> setUp;
  std::vector<std::string> calls;
  std::vector<std::string> changes;
};

TEST_F(SyncFlow, RevocationsRunOnlyWhatIsDue) {
  constexpr const char* kLocked = "!$y$j9T$salt$hash";
  const auto carl = [](std::string_view hash, std::string_view expiry) {
    return [=](FakeHost& h) {
      h.addUser("carl", 1600);
      h.addShadow("carl", hash, expiry);
      h.setManagedMembers("carl");
    };
  };
  // Locking on revocation means a locked password and an expiry of 0, and just the part that is
  // not yet so is done. If both are so already no tool runs, but the revocation is still reported.
  // Without an entry in passwd, id is asked before the account is taken as gone.
  const RevokeCase cases[] = {
      {"enabled", true, carl(kLocked, ""), {"chage -E 0 carl"}, {"revoked-locked 3 carl"}},
      {"unlocked", true, carl("$y$open", "0"), {"usermod -L carl"}, {"revoked-locked 3 carl"}},
      {"already disabled", true, carl(kLocked, "0"), {}, {"revoked-locked 3 carl"}},
      {"without lock_on_revoke", false, carl(kLocked, ""), {}, {"revoked 3 carl"}},
      {"no shadow entry",
       true,
       [](FakeHost& h) { h.addUser("carl", 1600); },
       {"id -u carl", "usermod -L carl", "chage -E 0 carl"},
       {"revoked-locked 3 carl"}},
      {"account gone", true, [](FakeHost& h) { h.addShadow("root", "*", ""); }, {"id -u carl"}, {}},
  };
  for (const RevokeCase& c : cases) {
    FakeHost host;
    c.setUp(host);
    std::filesystem::create_directories(host.home("carl") + "/.ssh");
    writeText(host.home("carl") + "/.ssh/authorized_keys", "ssh-ed25519 AAAA stale\n");
    std::string dir = host.root() + "/state";
    ASSERT_TRUE(saveState(dir + "/accounts.json", {{3, "carl"}}));
    auto [result, status] = syncWith(Context::Background(), makePolicy({.lockOnRevoke = c.lock}),
                                     dir, {}, host.paths());
    ASSERT_TRUE(status) << c.name << ": " << status.error().text();
    EXPECT_EQ(host.calls(), c.calls) << c.name;
    EXPECT_EQ(changesOf(result), c.changes) << c.name;
    EXPECT_EQ(result.Revoked, 1) << c.name;
    // The keys file must be emptied wherever the account exists, with or without the lock. For the
    // account that is gone nothing is claimed about the file.
    if (!c.changes.empty()) {
      EXPECT_EQ(readText(host.home("carl") + "/.ssh/authorized_keys"), "") << c.name;
    }
  }
}

// Whatever a tool of the sync did to an account, a later step for the same name does not go
// by the files as they were read: it runs the tools as they always ran.
TEST_F(SyncFlow, ANameRevokedAndListedAgainInOneSyncEndsEnabled) {
  host_.addConvergedUser("gina", 2000, "/bin/bash");
  host_.setManagedMembers("gina");
  record({{5, "gina"}});
  auto [result, status] = sync({listed(6, "x", "gina")}, makePolicy({.lockOnRevoke = true}));
  ASSERT_TRUE(status) << status.error().text();
  // The revocation can go by the files: the password is locked already, so only the expiry is set.
  // After that the files read at the start are out of date for gina. Going by them would find no
  // expiry and skip "chage -E -1", and a listed user would be left unable to log in.
  EXPECT_THAT(host_.calls(),
              ElementsAre("chage -E 0 gina", "id -u gina", "usermod -a -G quillmere gina",
                          "usermod -L gina", "chage -E -1 gina"));
  EXPECT_THAT(changesOf(result), ElementsAre("revoked-locked 5 gina", "unexpired 6 gina"));
}

// Sharing a name does not by itself bring the tools back. Nothing was run for the first ID, so the
// files still hold for the second. Applied counts users and not accounts, hence 2.
TEST_F(SyncFlow, TwoIDsSharingAConvergedNameRunNoTool) {
  host_.addConvergedUser("shared", 1900, "/bin/bash");
  host_.setManagedMembers("shared");
  auto [result, status] = sync({listed(2, "x", "shared"), listed(3, "y", "shared")}, policy_);
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_THAT(host_.calls(), IsEmpty());
  EXPECT_EQ(result.Applied, 2);
}

// A list far longer than the pieces the state file is written in, all of it refused.
TEST_F(SyncFlow, ALongListOfRefusedNamesIsReportedAndRecordedWhole) {
  // The names are bare numbers, which the account tools could take for user IDs, so each is
  // refused before a tool is started. That makes 3000 users cheap to run.
  std::vector<AccessUser> users;
  std::vector<ManagedAccount> recorded;
  for (std::int64_t id = 1; id <= 3000; ++id) {
    users.push_back(listed(id, "n", std::to_string(id)));
    recorded.push_back({id, std::to_string(id)});
  }
  auto [result, status] = sync(users, policy_);
  ASSERT_FALSE(status);
  // Of 3000 refusals the first is returned, and the others show only as accounts that are not
  // present.
  EXPECT_EQ(status.error().text(), "invalid account name \"1\": reads as a user ID");
  ASSERT_EQ(result.Accounts.size(), users.size());
  for (std::size_t i = 0; i < users.size(); ++i) {
    EXPECT_EQ(result.Accounts[i].UserID, users[i].UserID);
    EXPECT_EQ(result.Accounts[i].SystemUser, users[i].SystemUsername);
    EXPECT_FALSE(result.Accounts[i].Present);
  }
  EXPECT_EQ(result.Applied, 0);
  EXPECT_THAT(host_.calls(), IsEmpty());
  const std::string state = readText(statePath());
  // An entry with a four-digit ID takes 76 bytes, so the list comes to about 225,000 bytes, more
  // than the 3 * 65536 = 196,608 asked for. A shorter list might fit in one piece and would not
  // test how the pieces join.
  ASSERT_GT(state.size(), std::size_t{3} << 16);
  EXPECT_EQ(state, encodeState(recorded));
  const ino_t first = inodeOf(statePath());
  // The second sync fails in the same way, but the state has the same bytes and the file is not
  // replaced. Not writing depends on the content and not on success.
  ASSERT_FALSE(sync(users, policy_).second);
  EXPECT_EQ(inodeOf(statePath()), first);
}

// The stages build on each other: each starts from the file the one before left, so they cannot be
// reordered freely. The account is in place from the start, which leaves the state file as the
// thing under test.
TEST_F(SyncFlow, TheStateFileIsWrittenOnlyWhenItsBytesChange) {
  host_.addConvergedUser("dana_1", 1501, "/bin/bash");
  host_.setManagedMembers("dana_1");
  // Missing: written.
  ASSERT_TRUE(sync({listed(1, "dana")}, policy_).second);
  ASSERT_EQ(readText(statePath()), encodeState({{1, "dana_1"}}));
  const ino_t first = inodeOf(statePath());
  // The same: left alone.
  ASSERT_TRUE(sync({listed(1, "dana")}, policy_).second);
  EXPECT_EQ(inodeOf(statePath()), first);
  // Other bytes for the same entries (written by hand): replaced by the agent's own form.
  writeText(statePath(), R"({"users":{"1":{"user_id":1,"system_username":"dana_1"}}})");
  // Equality is judged by bytes and not by entries, so the compact text is rewritten although it
  // records the same user.
  ASSERT_TRUE(sync({listed(1, "dana")}, policy_).second);
  EXPECT_EQ(readText(statePath()), encodeState({{1, "dana_1"}}));
  // A link with the very same bytes is still replaced by a file of the agent's own.
  const std::string target = host_.root() + "/elsewhere.json";
  writeText(target, encodeState({{1, "dana_1"}}));
  std::filesystem::remove(statePath());
  std::filesystem::create_symlink(target, statePath());
  // The link's target has the right bytes, so a comparison of content alone would keep the link.
  // The kind of file has to be checked as well.
  ASSERT_TRUE(sync({listed(1, "dana")}, policy_).second);
  EXPECT_FALSE(std::filesystem::is_symlink(statePath()));
  EXPECT_EQ(readText(statePath()), encodeState({{1, "dana_1"}}));
  // An empty list on a host with no state: the file says so once, then is left alone.
  FakeHost empty;
  const std::string dir = empty.root() + "/state";
  ASSERT_TRUE(syncWith(Context::Background(), policy_, dir, {}, empty.paths()).second);
  EXPECT_EQ(readText(dir + "/accounts.json"), encodeState({}));
  const ino_t emptyInode = inodeOf(dir + "/accounts.json");
  ASSERT_TRUE(syncWith(Context::Background(), policy_, dir, {}, empty.paths()).second);
  EXPECT_EQ(inodeOf(dir + "/accounts.json"), emptyInode);
}

TEST_F(SyncFlow, ExistingUserIsRefreshedWithoutUseradd) {
  host_.addUser("bob", 1500);
  std::filesystem::create_directories(host_.home("bob") + "/.ssh");
  writeText(host_.home("bob") + "/.ssh/authorized_keys", "ssh-ed25519 AAAA added-by-bob\n");
  auto [result, status] = sync({listed(7, "ignored", "bob")}, makePolicy({}));
  ASSERT_TRUE(status) << status.error().text();
  // The host has no shadow entry for bob, so the steps start with id and run in full. id finds the
  // account, which is why useradd is not among them, and a policy without a shell leaves out
  // "usermod -s".
  EXPECT_THAT(host_.calls(), ElementsAre("id -u bob", "usermod -a -G quillmere bob",
                                         "usermod -L bob", "chage -E -1 bob"));
  EXPECT_EQ(result.Applied, 1);
  EXPECT_EQ(keysOf("bob"), "");
  // Without a readable shadow no single setting is known to have changed; that an account the
  // agent did not record is managed now is.
  EXPECT_THAT(changesOf(result), ElementsAre("taken-over 7 bob uid 1500"));
}

// There is no shadow entry here, so id decides whether the account exists. Without the lock that
// is the one call, and revoking then means an emptied keys file and no more.
TEST_F(SyncFlow, RevocationWithAndWithoutLock) {
  for (bool lock : {true, false}) {
    FakeHost host;
    host.addUser("carl", 1600);
    std::filesystem::create_directories(host.home("carl") + "/.ssh");
    writeText(host.home("carl") + "/.ssh/authorized_keys", "ssh-ed25519 AAAA stale\n");
    std::string dir = host.root() + "/state";
    ASSERT_TRUE(saveState(dir + "/accounts.json", {{3, "carl"}}));
    auto [result, status] =
        syncWith(Context::Background(), makePolicy({.lockOnRevoke = lock}), dir, {}, host.paths());
    ASSERT_TRUE(status) << status.error().text();
    if (lock) {
      EXPECT_THAT(host.calls(), ElementsAre("id -u carl", "usermod -L carl", "chage -E 0 carl"));
      EXPECT_THAT(changesOf(result), ElementsAre("revoked-locked 3 carl"));
    } else {
      EXPECT_THAT(host.calls(), ElementsAre("id -u carl"));
      EXPECT_THAT(changesOf(result), ElementsAre("revoked 3 carl"));
    }
    EXPECT_EQ(readText(host.home("carl") + "/.ssh/authorized_keys"), "");
    EXPECT_EQ(result.Applied, 0);
    EXPECT_EQ(result.Revoked, 1);
    EXPECT_THAT(result.Accounts, IsEmpty());
    EXPECT_EQ(readText(dir + "/accounts.json"), encodeState({}));
  }
}

TEST_F(SyncFlow, RevokedUserWithoutAccountIsCountedAndForgotten) {
  record({{4, "gone"}, {5, "also_gone"}});
  auto [result, status] = sync({}, makePolicy({.lockOnRevoke = true}));
  ASSERT_TRUE(status) << status.error().text();
  // Neither name has an account, and id is the only tool asked about them. The order of the two is
  // left open on purpose. Both count as revoked and leave the state, but no change is reported, as
  // nothing on the host changed.
  EXPECT_THAT(host_.calls(), UnorderedElementsAre("id -u also_gone", "id -u gone"));
  EXPECT_EQ(result.Revoked, 2);
  EXPECT_THAT(changesOf(result), IsEmpty());
  EXPECT_THAT(recordedIDs(), IsEmpty());
}

// A tool that fails, the start of the error it must give, and whether the first user's account
// exists afterwards. The patterns hold for both users of the test.
struct FailureCase {
  const char* name;
  const char* failing;  // pattern exiting 9; nullptr with removeId
  bool removeId;
  const char* error;
  bool present;
};

TEST_F(SyncFlow, ToolFailuresPerUser) {
  const FailureCase cases[] = {
      {"id missing", nullptr, true, "start id: ", false},
      {"useradd", "useradd *", false, "useradd dana_1: exit status 9", false},
      {"membership", "usermod -a *", false, "usermod add dana_1 to quillmere: exit status 9", true},
      {"lock", "usermod -L *", false, "lock account dana_1: exit status 9", true},
      {"shell", "usermod -s *", false, "set shell dana_1: exit status 9", true},
      {"expiry", "chage *", false, "clear expiry dana_1: exit status 9", true},
  };
  for (const FailureCase& c : cases) {
    FakeHost host;
    if (c.removeId) host.removeTool("id");
    if (c.failing != nullptr) host.failWhen(c.failing, 9);
    std::string dir = host.root() + "/state";
    auto [result, status] = syncWith(Context::Background(), policy_, dir,
                                     {listed(1, "dana"), listed(2, "eve")}, host.paths());
    ASSERT_FALSE(status) << c.name;
    EXPECT_THAT(status.error().text(), StartsWith(c.error)) << c.name;
    ASSERT_EQ(result.Accounts.size(), 2u) << c.name;
    EXPECT_EQ(result.Accounts[0].SystemUser, "dana_1") << c.name;
    EXPECT_EQ(result.Accounts[0].Present, c.present) << c.name;
    // The second user meets the same failure as the first, as the first one's error does not end
    // the sync. Without id or useradd no account comes into being; where a later step fails the
    // account is there, and so is present.
    EXPECT_EQ(result.Accounts[1].Present, !c.removeId && std::string(c.name) != "useradd")
        << c.name;
    // Applied counts the accounts that are present, even if a step failed for them: 2 when the
    // lock fails, 0 when useradd does.
    EXPECT_EQ(result.Applied, (c.present ? 1 : 0) + (result.Accounts[1].Present ? 1 : 0)) << c.name;
    // Also a user whose creation failed is recorded, so it is revoked once it leaves the list.
    auto loaded = loadState(dir + "/accounts.json");
    ASSERT_TRUE(loaded) << c.name;
    EXPECT_EQ(loaded->size(), 2u) << c.name;
  }
}

TEST_F(SyncFlow, FirstErrorIsReturnedAndEveryStepRuns) {
  writeText(host_.paths().group, "");
  // Three failures are set up, one for each part of the sync: the group, the revocation of old,
  // and the last step for eve_2. groupadd runs first, so its exit status 4 is the one returned;
  // neither 5 nor 6 shows in the status.
  host_.failWhen("groupadd *", 4);
  host_.failWhen("chage -E -1 eve_2", 5);
  host_.addUser("old", 1700);
  host_.failWhen("usermod -L old", 6);
  record({{9, "old"}});
  auto [result, status] =
      sync({listed(1, "dana"), listed(2, "eve")}, makePolicy({.shell = "", .lockOnRevoke = true}));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), "groupadd quillmere: exit status 4");
  // Revoked counts what was attempted, so the failed revocation is in it. That it failed shows in
  // the state, where ID 9 is kept so that the next sync tries again.
  EXPECT_EQ(result.Revoked, 1);
  EXPECT_EQ(result.Applied, 2);
  // With an empty shell in the policy useradd gets no -s and the shell step is left out. The
  // group's failure does not keep the account's own steps from running.
  EXPECT_THAT(callsNaming("eve_2"), ElementsAre("id -u eve_2", "useradd -U -G quillmere -M eve_2",
                                                "usermod -a -G quillmere eve_2", "usermod -L eve_2",
                                                "chage -E -1 eve_2"));
  EXPECT_THAT(recordedIDs(), ElementsAre(1, 2, 9));
}

TEST_F(SyncFlow, FailedRevocationIsTriedAgainNextCycle) {
  host_.addUser("frank", 1800);
  record({{11, "frank"}});
  host_.failWhen("usermod -L frank", 1);
  config::AccountPolicy lock = makePolicy({.lockOnRevoke = true});
  {
    auto [result, status] = sync({}, lock);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text(), "lock account frank: exit status 1");
    EXPECT_EQ(result.Revoked, 1);
    // Dropping the entry here would leave the account with its password unlocked for good, since
    // no later sync would know of it.
    EXPECT_THAT(recordedIDs(), ElementsAre(11));
    EXPECT_THAT(changesOf(result), IsEmpty());
    // The authorized_keys file is emptied even though the lock failed.
    EXPECT_EQ(keysOf("frank"), "");
  }
  // The failure patterns live in this file of the fixture, so removing it lets the same command
  // succeed in the second round.
  std::filesystem::remove(host_.root() + "/rules");
  host_.clearCalls();
  {
    auto [result, status] = sync({}, lock);
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_EQ(result.Revoked, 1);
    EXPECT_THAT(host_.calls(), ElementsAre("id -u frank", "usermod -L frank", "chage -E 0 frank"));
    EXPECT_THAT(recordedIDs(), IsEmpty());
    EXPECT_THAT(changesOf(result), ElementsAre("revoked-locked 11 frank"));
  }
}

TEST_F(SyncFlow, DuplicateIDsAndSharedNames) {
  host_.addUser("shared", 1900);
  // User 1 is listed twice. The later entry decides the name, but the result keeps the place of
  // the first: "later_1" is at index 0, and there are three accounts for four entries. No tool may
  // see "first_1".
  auto [result, status] = sync(
      {listed(1, "first"), listed(2, "x", "shared"), listed(1, "later"), listed(3, "y", "shared")},
      makePolicy({}));
  ASSERT_TRUE(status) << status.error().text();
  ASSERT_EQ(result.Accounts.size(), 3u);
  EXPECT_EQ(result.Accounts[0].SystemUser, "later_1");
  EXPECT_EQ(result.Accounts[1].SystemUser, "shared");
  EXPECT_EQ(result.Accounts[2].SystemUser, "shared");
  EXPECT_EQ(result.Applied, 3);
  EXPECT_THAT(callsNaming("first_1"), IsEmpty());
  // Two users share the account and no shadow entry shortens the work, so each runs id,
  // membership, lock and expiry: 2 * 4 = 8 calls.
  EXPECT_EQ(callsNaming("shared").size(), 2 * 4u);
  EXPECT_THAT(recordedIDs(), ElementsAre(1, 2, 3));
}

TEST_F(SyncFlow, NamePassingFromARemovedIDToAListedOneEndsEnabled) {
  host_.addUser("gina", 2000);
  record({{5, "gina"}});
  auto [result, status] = sync({listed(6, "x", "gina")}, makePolicy({.lockOnRevoke = true}));
  ASSERT_TRUE(status) << status.error().text();
  // The revocation's three calls come before the four for the listed user. The other way round the
  // account would end expired although its user is on the list.
  EXPECT_THAT(host_.calls(),
              ElementsAre("id -u gina", "usermod -L gina", "chage -E 0 gina", "id -u gina",
                          "usermod -a -G quillmere gina", "usermod -L gina", "chage -E -1 gina"));
  EXPECT_EQ(result.Revoked, 1);
  EXPECT_EQ(result.Applied, 1);
  EXPECT_THAT(recordedIDs(), ElementsAre(6));
  // The account this sync expired is enabled again for the user listed now.
  EXPECT_THAT(changesOf(result), ElementsAre("revoked-locked 5 gina", "unexpired 6 gina"));
}

TEST_F(SyncFlow, FailedRevocationOfANameNowListedIsNotKept) {
  host_.addUser("gina", 2000);
  host_.failWhen("chage -E 0 gina", 1);
  record({{5, "gina"}});
  auto [result, status] = sync({listed(6, "x", "gina")}, makePolicy({.lockOnRevoke = true}));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), "expire account gina: exit status 1");
  // A failed revocation is normally kept to be tried again. ID 5 is not, because its name now
  // belongs to a listed user: the next sync would revoke the account that user 6 needs. The error
  // is still returned.
  EXPECT_THAT(recordedIDs(), ElementsAre(6));
}

TEST_F(SyncFlow, BadNamesReachNoTool) {
  // "0" and "+0" are names that `id` reads as user IDs.
  const std::vector<std::string> bad{
      "-oProxyCommand=sh", "a b",       "../etc", "x:y", "a,b",   ".", "..",
      " padded ",          "tab\there", "nl\n",   "0",   "65534", "+0"};
  std::vector<AccessUser> users;
  // The refused names go first, with IDs from 100 on, so that index i in the result is index i in
  // the list of names. The two good users follow to show that the refusals do not affect them.
  for (std::size_t i = 0; i < bad.size(); ++i) {
    users.push_back(listed(static_cast<std::int64_t>(100 + i), "n", bad[i]));
  }
  users.push_back(listed(1, "Good Name"));
  // A system username of blanks alone counts as not given. The template is used and makes
  // "blank_2" from the username.
  users.push_back(listed(2, "Blank", " \t "));
  auto [result, status] = sync(users, makePolicy({}));
  ASSERT_FALSE(status);
  EXPECT_THAT(status.error().text(), StartsWith("invalid account name \"-oProxyCommand=sh\""));
  ASSERT_EQ(result.Accounts.size(), bad.size() + 2);
  for (std::size_t i = 0; i < bad.size(); ++i) {
    EXPECT_FALSE(result.Accounts[i].Present) << bad[i];
    EXPECT_EQ(result.Accounts[i].SystemUser, bad[i]);
  }
  EXPECT_TRUE(result.Accounts[bad.size()].Present);
  EXPECT_EQ(result.Accounts[bad.size() + 1].SystemUser, "blank_2");
  EXPECT_TRUE(result.Accounts[bad.size() + 1].Present);
  EXPECT_EQ(result.Applied, 2);
  // Goes through the whole log and not just the calls for one name: a refused name could be split
  // by a tool or read as an option, and a search for it would then miss it. Only two endings are
  // allowed.
  for (const std::string& call : host_.calls()) {
    EXPECT_TRUE(call.ends_with(" good_name_1") || call.ends_with(" blank_2")) << call;
  }
}

TEST_F(SyncFlow, RecordedBadNameIsRefusedOnceAndForgotten) {
  record({{30, "-bad"}, {31, "ok"}});
  auto [result, status] = sync({}, makePolicy({.lockOnRevoke = true}));
  ASSERT_FALSE(status);
  EXPECT_THAT(status.error().text(), StartsWith("invalid account name \"-bad\""));
  // Both entries count as handled. The bad name is dropped from the state after its one refusal;
  // kept, it would make each later sync fail, as no later try can go better.
  EXPECT_EQ(result.Revoked, 2);
  EXPECT_THAT(host_.calls(), ElementsAre("id -u ok"));
  EXPECT_THAT(recordedIDs(), IsEmpty());
}

TEST_F(SyncFlow, SystemAccountsAreNeverTakenOver) {
  // The lower bound is inclusive: fine with 1200 is managed, svc with 1100 is not. The keys files
  // written below would show if a refused account had been touched.
  writeText(host_.paths().loginDefs, "UID_MIN 1200\n");
  host_.addUser("daemon", 1);
  host_.addUser("svc", 1100);
  host_.addUser("fine", 1200);
  for (std::string_view name : {"root", "daemon", "svc"}) {
    writeText(host_.root() + (name == "root" ? "/root" : "/home/" + std::string(name)) +
                  "/.ssh/authorized_keys",
              "ssh-ed25519 AAAA keep\n");
  }
  record({{20, "daemon"}});
  // The template and a server user called root render to "root" as well.
  auto [result, status] = sync(
      {listed(1, "root", ""), listed(2, "x", "svc"), listed(3, "x", "fine")},
      makePolicy({.shell = "/bin/bash", .lockOnRevoke = true, .usernameTemplate = "{{username}}"}));
  ASSERT_FALSE(status);
  // daemon comes from the recorded state and not from the list. Its error is the first because
  // revocations run before the listed users, although root and svc are refused as well.
  EXPECT_EQ(status.error().text(),
            "refusing to manage system account daemon (user ID 1 is below UID_MIN 1200)");
  // A refused account gets as far as id and no further, since its user ID has to be known before
  // the bounds can be checked.
  EXPECT_THAT(host_.calls(), ElementsAre("id -u daemon", "id -u root", "id -u svc", "id -u fine",
                                         "usermod -a -G quillmere fine", "usermod -L fine",
                                         "usermod -s /bin/bash fine", "chage -E -1 fine"));
  EXPECT_EQ(readText(host_.root() + "/root/.ssh/authorized_keys"), "ssh-ed25519 AAAA keep\n");
  EXPECT_EQ(keysOf("daemon"), "ssh-ed25519 AAAA keep\n");
  EXPECT_EQ(keysOf("svc"), "ssh-ed25519 AAAA keep\n");
  ASSERT_EQ(result.Accounts.size(), 3u);
  EXPECT_FALSE(result.Accounts[0].Present);
  EXPECT_FALSE(result.Accounts[1].Present);
  EXPECT_TRUE(result.Accounts[2].Present);
  EXPECT_EQ(result.Applied, 1);
  EXPECT_EQ(result.Revoked, 1);
  // The refused revocation is not repeated: the account was never the agent's.
  EXPECT_THAT(recordedIDs(), ElementsAre(1, 2, 3));
}

TEST_F(SyncFlow, AccountsAboveUidMaxAreNeverTakenOver) {
  // The last setting wins, as for the account tools.
  writeText(host_.paths().loginDefs, "UID_MIN 1000\nUID_MAX 50000\nUID_MAX 60000\n");
  // Three accounts around the bound of 60000: top is exactly on it and is managed, above is one
  // over it and is refused. If the first UID_MAX of 50000 counted, top would be refused as well.
  host_.addUser("nobody", 65534);
  host_.addUser("above", 60001);
  host_.addUser("top", 60000);
  for (std::string_view name : {"nobody", "above"}) {
    writeText(host_.home(name) + "/.ssh/authorized_keys", "ssh-ed25519 AAAA keep\n");
  }
  record({{20, "above"}});
  auto [result, status] = sync({listed(1, "x", "nobody"), listed(2, "x", "top")},
                               makePolicy({.shell = "/bin/bash", .lockOnRevoke = true}));
  ASSERT_FALSE(status);
  // above is being revoked and nobody is newly listed, so the bound holds for both directions.
  // Without it the revocation would expire an account that is not the agent's.
  EXPECT_EQ(status.error().text(),
            "refusing to manage account above (user ID 60001 is above UID_MAX 60000)");
  EXPECT_THAT(host_.calls(),
              ElementsAre("id -u above", "id -u nobody", "id -u top", "usermod -a -G quillmere top",
                          "usermod -L top", "usermod -s /bin/bash top", "chage -E -1 top"));
  EXPECT_EQ(keysOf("nobody"), "ssh-ed25519 AAAA keep\n");
  EXPECT_EQ(keysOf("above"), "ssh-ed25519 AAAA keep\n");
  ASSERT_EQ(result.Accounts.size(), 2u);
  EXPECT_FALSE(result.Accounts[0].Present);
  EXPECT_TRUE(result.Accounts[1].Present);
  EXPECT_EQ(result.Applied, 1);
  EXPECT_EQ(result.Revoked, 1);
  EXPECT_THAT(recordedIDs(), ElementsAre(1, 2));
}

TEST_F(SyncFlow, WithoutUidMaxTheToolsDefaultApplies) {
  host_.addUser("nobody", 65534);
  host_.addUser("high", 60000);
  // With no UID_MAX set the bound is 60000, as the message says. high sits on it and is managed,
  // nobody is past it and is refused.
  auto [result, status] = sync({listed(1, "x", "nobody"), listed(2, "x", "high")}, makePolicy({}));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(),
            "refusing to manage account nobody (user ID 65534 is above UID_MAX 60000)");
  EXPECT_THAT(callsNaming("nobody"), ElementsAre("id -u nobody"));
  EXPECT_TRUE(result.Accounts[1].Present);
}

// A stop request is looked at between users: the user under way is finished, no later user
// is touched, and the state file records what was done, so the next cycle picks up the rest.
TEST_F(SyncFlow, StopDuringTheEnsuresEndsTheSyncWithWhatWasDone) {
  // The context is cancelled during the last step for b_2, the second of four users. This is the
  // latest moment at which finishing the user under way can be told from stopping at once.
  Context ctx;
  SignalCancellation signals(ctx);
  host_.stopWhen("chage -E -1 b_2");
  // User 3 was recorded under an older name; the stop comes before its new name is ensured.
  record({{3, "old_3"}, {50, "gone"}});
  auto [result, status] =
      sync({listed(1, "a"), listed(2, "b"), listed(3, "c"), listed(4, "d")}, policy_, ctx);
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().is(Errc::Canceled));
  EXPECT_EQ(status.error().text(), "context canceled");
  EXPECT_THAT(callsNaming("b_2"), ElementsAre("id -u b_2",
                                              "useradd -U -G quillmere -M -s "
                                              "/bin/bash b_2",
                                              "usermod -a -G quillmere b_2", "usermod -L b_2",
                                              "usermod -s /bin/bash b_2", "chage -E -1 b_2"));
  EXPECT_THAT(callsNaming("c_3"), IsEmpty());
  EXPECT_THAT(callsNaming("d_4"), IsEmpty());
  EXPECT_EQ(keysOf("b_2"), "");
  // The users not reached are absent from the result, not listed as not present, so a caller does
  // not take them for failures.
  ASSERT_EQ(result.Accounts.size(), 2u);
  EXPECT_EQ(result.Accounts[1].SystemUser, "b_2");
  EXPECT_TRUE(result.Accounts[1].Present);
  EXPECT_EQ(result.Applied, 2);
  EXPECT_EQ(result.Revoked, 1);
  // Users 1 and 2 were done. User 3 keeps old_3, the name it is known by, so that this account is
  // not forgotten. User 4 was never started and is not recorded, and 50 is gone because its
  // revocation came before the stop.
  EXPECT_EQ(readText(statePath()), encodeState({{1, "a_1"}, {2, "b_2"}, {3, "old_3"}}));
}

TEST_F(SyncFlow, StopDuringTheRevocationsKeepsTheRestRecorded) {
  Context ctx;
  SignalCancellation signals(ctx);
  for (std::string_view name : {"r1", "r2", "r3"}) host_.addUser(name, 2200);
  record({{101, "r1"}, {102, "r2"}, {103, "r3"}});
  // The stop falls on the last step for r2, so r2 is finished and counted while r3 is not begun.
  host_.stopWhen("chage -E 0 r2");
  auto [result, status] = sync({listed(1, "x")}, makePolicy({.lockOnRevoke = true}), ctx);
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().is(Errc::Canceled));
  EXPECT_THAT(host_.calls(), ElementsAre("id -u r1", "usermod -L r1", "chage -E 0 r1", "id -u r2",
                                         "usermod -L r2", "chage -E 0 r2"));
  EXPECT_EQ(result.Revoked, 2);
  EXPECT_THAT(result.Accounts, IsEmpty());
  // r3 is still to be revoked; x_1 was never created, so it is not recorded.
  EXPECT_EQ(readText(statePath()), encodeState({{103, "r3"}}));

  host_.clearCalls();
  auto [next, nextStatus] = sync({listed(1, "x")}, makePolicy({.lockOnRevoke = true}));
  ASSERT_TRUE(nextStatus) << nextStatus.error().text();
  // Only r3 is revoked now. Had the first sync kept all three in the state, r1 and r2 would be
  // worked on again; had it dropped them all, r3 would stay enabled.
  EXPECT_THAT(callsNaming("r3"), ElementsAre("id -u r3", "usermod -L r3", "chage -E 0 r3"));
  EXPECT_EQ(next.Revoked, 1);
  EXPECT_EQ(next.Applied, 1);
  EXPECT_EQ(readText(statePath()), encodeState({{1, "x_1"}}));
}

TEST_F(SyncFlow, StoppedBeforeTheFirstUserChangesNoAccount) {
  Context ctx;
  ctx.cancel();
  record({{5, "e"}});
  // The recorded user is not on the list and would be revoked, and the listed one created. Neither
  // happens, and the state still holds the old entry, so the next sync finds both still to do.
  auto [result, status] = sync({listed(6, "f")}, policy_, ctx);
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().is(Errc::Canceled));
  EXPECT_THAT(host_.calls(), IsEmpty());
  EXPECT_EQ(result.Applied, 0);
  EXPECT_EQ(result.Revoked, 0);
  EXPECT_THAT(result.Accounts, IsEmpty());
  EXPECT_EQ(readText(statePath()), encodeState({{5, "e"}}));
}

TEST_F(SyncFlow, EmptyListRevokesEveryRecordedUser) {
  host_.addUser("h1", 2100);
  host_.addUser("h2", 2101);
  record({{1, "h1"}, {2, "h2"}});
  // An empty list is taken at its word: nobody is entitled any more. It is not treated as missing
  // data, so a caller must not pass an empty list in place of one it failed to get.
  auto [result, status] = sync({}, makePolicy({}));
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(result.Applied, 0);
  EXPECT_EQ(result.Revoked, 2);
  EXPECT_THAT(result.Accounts, IsEmpty());
  EXPECT_EQ(readText(statePath()), encodeState({}));
}

TEST_F(SyncFlow, BrokenStateChangesNothing) {
  // The managed group is absent, which would normally call groupadd. The empty call log therefore
  // shows that the state is read before the first tool runs.
  writeText(host_.paths().group, "");
  writeText(statePath(), "{\"users\": ");
  auto [result, status] = sync({listed(1, "a")}, makePolicy({}));
  ASSERT_FALSE(status);
  EXPECT_THAT(status.error().text(), StartsWith("parse state: "));
  EXPECT_THAT(host_.calls(), IsEmpty());
  // The broken text is left as it is. Replacing it with a new state would lose the record of which
  // accounts are still to be revoked.
  EXPECT_EQ(readText(statePath()), "{\"users\": ");
  EXPECT_EQ(result.Applied, 0);
  EXPECT_EQ(result.Revoked, 0);
  EXPECT_THAT(result.Accounts, IsEmpty());
}

TEST_F(SyncFlow, StateSaveFailureIsReportedAfterTheWork) {
  // A state directory in which not even root can create a file: the state reads as
  // missing, and the replacement cannot be written.
  auto [result, status] =
      syncWith(Context::Background(), makePolicy({}), "/proc", {listed(1, "a")}, host_.paths());
  ASSERT_FALSE(status);
  EXPECT_THAT(status.error().text(), StartsWith("write state: "));
  // The account was created and stays so; a failed save does not undo the work, and the result
  // still counts it.
  EXPECT_EQ(result.Applied, 1);
  EXPECT_THAT(callsNaming("a_1"), testing::Not(IsEmpty()));
}

TEST_F(SyncFlow, ALinkAtTheStateFileIsReplacedNotWrittenThrough) {
  // The link leads to a file that reads as a valid state: the sync goes on to save.
  const std::string target = host_.root() + "/elsewhere.json";
  ASSERT_TRUE(saveState(target, {{7, "kept_7"}}));
  const std::string planted = readText(target);
  std::filesystem::create_directories(stateDir());
  std::filesystem::create_symlink(target, statePath());
  auto [result, status] = sync({listed(1, "a")}, makePolicy({}));
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_FALSE(std::filesystem::is_symlink(statePath()));
  // Reading follows the link, so user 7 counts as recorded, is not on the list and is revoked.
  // Saving then replaces the link with a file for user 1 alone, and the target keeps its old text.
  EXPECT_EQ(recordedIDs(), std::vector<std::int64_t>{1});
  EXPECT_EQ(readText(target), planted);
}

TEST_F(SyncFlow, UnreadableStateStopsAtOnce) {
  // Unlike an absent file this is an error. Going on as if the state were empty would forget the
  // recorded accounts, so the sync ends before the first tool.
  std::filesystem::create_directories(statePath());
  auto [result, status] = sync({listed(1, "a")}, makePolicy({}));
  ASSERT_FALSE(status);
  EXPECT_THAT(status.error().text(), StartsWith("read state: "));
  EXPECT_THAT(host_.calls(), IsEmpty());
}

// Names that read as another account's, or that no account tool takes as a plain name,
// are refused before any tool runs; the users beside them are handled as always.
TEST_F(SyncFlow, DeceptiveNamesReachNoTool) {
  // The first three look like ordinary names or hide a character that does not show, the next two
  // are too long, and the last reads as an option. 33 letters are one over the limit, and the name
  // of 32 added below passes.
  const std::vector<std::string> deceptive{"root\u200b",         "\u202eevil",
                                           "\u0430dmin",         std::string(5000, 'a'),
                                           std::string(33, 'b'), "-oProxyCommand=sh"};
  std::vector<AccessUser> users;
  for (std::size_t i = 0; i < deceptive.size(); ++i) {
    users.push_back(listed(static_cast<std::int64_t>(100 + i), "n", deceptive[i]));
  }
  users.push_back(listed(1, "x", std::string(32, 'c')));
  users.push_back(listed(2, "Dora"));
  auto [result, status] = sync(users, policy_);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(),
            "refusing to manage account: name \"root\\u200b\" is not a portable login name");
  ASSERT_EQ(result.Accounts.size(), deceptive.size() + 2);
  for (std::size_t i = 0; i < deceptive.size(); ++i) {
    EXPECT_FALSE(result.Accounts[i].Present) << i;
    EXPECT_EQ(result.Accounts[i].SystemUser, deceptive[i]);
  }
  EXPECT_TRUE(result.Accounts[deceptive.size()].Present);
  EXPECT_TRUE(result.Accounts[deceptive.size() + 1].Present);
  EXPECT_EQ(result.Applied, 2);
  for (const std::string& call : host_.calls()) {
    EXPECT_TRUE(call.ends_with(" " + std::string(32, 'c')) || call.ends_with(" dora_2")) << call;
  }
  EXPECT_THAT(callsNaming("dora_2"), testing::Contains(StartsWith("useradd ")));
  // Only the portable rule refuses the first five: they are not recorded, so no revocation
  // hands them to a tool later. The leading "-" is recorded as it always was.
  EXPECT_THAT(recordedIDs(), ElementsAre(1, 2, 105));
  // With an empty list the recorded users are revoked. The name with the leading "-" was recorded,
  // so it is refused once more here, with the reason for names of that kind; the five others do
  // not come up.
  auto [next, nextStatus] = sync({}, policy_);
  ASSERT_FALSE(nextStatus);
  EXPECT_EQ(nextStatus.error().text(),
            "invalid account name \"-oProxyCommand=sh\": begins with \"-\"");
  for (const std::string& call : host_.calls()) {
    EXPECT_TRUE(call.ends_with(" " + std::string(32, 'c')) || call.ends_with(" dora_2")) << call;
  }
}

// A fake clock that moves on by `step` each time it is read.
struct SteppingClock {
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::chrono::seconds step;
  // Shared, because the clock is copied into the function that the budget holds. A plain number
  // would be counted up in the copy, and the test could not read it.
  std::shared_ptr<int> reads = std::make_shared<int>(0);

  SyncBudget budget(std::chrono::seconds length) const {
    // The count goes up before it is used, so the first reading is already one step after the
    // start. The clock is captured by value, which lets a test make the budget from a temporary.
    return {.end = start + length, .now = [*this] { return start + step * ++*reads; }};
  }
};

struct BudgetCase {
  std::chrono::seconds step;
  std::chrono::seconds length;
  std::size_t ensured;  // users handled before the budget is looked at and found spent
};

// Once the budget is spent the sync stops between users as for a stop request: the users
// done are recorded, the rest are left for the next sync, and the first user is always done
// so that every sync gets on.
TEST_F(SyncFlow, ASpentBudgetStopsBetweenUsersAndTheNextSyncGoesOn) {
  const std::vector<AccessUser> users{listed(1, "a"), listed(2, "b"), listed(3, "c"),
                                      listed(4, "d"), listed(5, "e")};
  const std::vector<std::string> names{"a_1", "b_2", "c_3", "d_4", "e_5"};
  using std::chrono::seconds;
  // The clock is read before each user except the first. With a step of 4 and a length of 10 the
  // readings are 4, 8 and 12; the third is past the end, so 3 users are done. A length of 0 still
  // does one. With a step of 1 and a length of 4 the fourth reading is exactly the end, which
  // counts as spent, so 4 are done.
  const BudgetCase cases[] = {
      {seconds(4), seconds(10), 3},
      {seconds(1), seconds(0), 1},
      {seconds(1), seconds(4), 4},
  };
  for (const BudgetCase& c : cases) {
    SCOPED_TRACE(c.ensured);
    FakeHost host;
    const std::string stateDir = host.root() + "/state";
    auto [result, status] = syncWith(Context::Background(), policy_, stateDir, users, host.paths(),
                                     SteppingClock{.step = c.step}.budget(c.length));
    ASSERT_FALSE(status);
    EXPECT_TRUE(status.error().is(Errc::DeadlineExceeded));
    // The message counts what is left and not what was done: with 3 of 5 users ensured it says 2.
    EXPECT_EQ(status.error().text(),
              fmt::format("account sync stopped for its time budget: {} listed users and 0 "
                          "revocations left for the next sync",
                          users.size() - c.ensured));
    EXPECT_EQ(result.Accounts.size(), c.ensured);
    EXPECT_EQ(result.Applied, static_cast<std::int64_t>(c.ensured));
    for (std::size_t i = 0; i < names.size(); ++i) {
      // The blank before the name ties the match to a whole word at the end of the call, so names
      // that share an ending cannot be confused.
      const bool touched = std::ranges::any_of(
          host.calls(), [&](const std::string& call) { return call.ends_with(" " + names[i]); });
      EXPECT_EQ(touched, i < c.ensured) << names[i];
    }
    std::vector<ManagedAccount> done;
    for (std::size_t i = 0; i < c.ensured; ++i) done.push_back({users[i].UserID, names[i]});
    EXPECT_EQ(readText(stateDir + "/accounts.json"), encodeState(done));

    // The next sync, within its budget, does the rest.
    host.clearCalls();
    // A step of 0 keeps the clock at the start, so this budget is never spent however often it is
    // read.
    auto [next, nextStatus] =
        syncWith(Context::Background(), policy_, stateDir, users, host.paths(),
                 SteppingClock{.step = seconds(0)}.budget(seconds(10)));
    ASSERT_TRUE(nextStatus) << nextStatus.error().text();
    EXPECT_EQ(next.Applied, 5);
    // useradd must run once for each user left over. More would mean that accounts made by the
    // first sync were not recognised, fewer that some user was left out again.
    EXPECT_THAT(host.calls(),
                testing::Contains(StartsWith("useradd ")).Times(names.size() - c.ensured));
    std::vector<ManagedAccount> all;
    for (std::size_t i = 0; i < names.size(); ++i) all.push_back({users[i].UserID, names[i]});
    EXPECT_EQ(readText(stateDir + "/accounts.json"), encodeState(all));
  }
}

TEST_F(SyncFlow, ASpentBudgetKeepsTheRevocationsNotReachedAndTheFirstError) {
  for (std::string_view name : {"r1", "r2", "r3"}) host_.addUser(name, 2200);
  record({{101, "r1"}, {102, "r2"}, {103, "r3"}});
  host_.failWhen("usermod -L r1", 4);
  const SteppingClock clock{.step = std::chrono::seconds(1)};
  auto [result, status] =
      syncWith(Context::Background(), makePolicy({.lockOnRevoke = true}), stateDir(), {},
               host_.paths(), clock.budget(std::chrono::seconds(1)));
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().is(Errc::DeadlineExceeded));
  // The stop decides the kind of the error, so the earlier failure would be lost if its text were
  // not added in brackets. Of three revocations one was attempted, which leaves 2.
  EXPECT_EQ(status.error().text(),
            "account sync stopped for its time budget: 0 listed users and 2 revocations left "
            "for the next sync (first error: lock account r1: exit status 4)");
  EXPECT_THAT(host_.calls(), ElementsAre("id -u r1", "usermod -L r1"));
  EXPECT_EQ(result.Revoked, 1);
  // One reading, made before r2, is enough: it equals the end of 1 second. r1 is begun without
  // looking at the clock.
  EXPECT_EQ(*clock.reads, 1);
  // r1's failed revocation is tried again, like the two not reached.
  EXPECT_EQ(readText(statePath()), encodeState({{101, "r1"}, {102, "r2"}, {103, "r3"}}));
}

// A budget that is not spent changes nothing: the same tools, result and state as without
// one; it is only looked at between users.
TEST_F(SyncFlow, ABudgetNotSpentIsOnlyLookedAtBetweenUsers) {
  const std::vector<AccessUser> users{listed(1, "a"), listed(2, "b"), listed(3, "c")};
  auto [plain, plainStatus] = sync(users, policy_);
  ASSERT_TRUE(plainStatus) << plainStatus.error().text();
  const std::vector<std::string> plainCalls = host_.calls();
  const std::string plainState = readText(statePath());

  // A second host is needed because the first now has the accounts, and a sync there would log
  // other calls. Equal logs from two fresh hosts show that the budget changes nothing.
  FakeHost other;
  const std::string stateDir = other.root() + "/state";
  const SteppingClock clock{.step = std::chrono::seconds(1)};
  auto [result, status] = syncWith(Context::Background(), policy_, stateDir, users, other.paths(),
                                   clock.budget(std::chrono::seconds(60)));
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(other.calls(), plainCalls);
  EXPECT_EQ(readText(stateDir + "/accounts.json"), plainState);
  EXPECT_EQ(result.Applied, plain.Applied);
  // Three users have two gaps between them, so there are two readings. A third would mean that the
  // clock is also read before the first user or after the last, where a stop would serve no
  // purpose.
  EXPECT_EQ(*clock.reads, 2);
}

// The read calls this process has made so far (/proc/self/io): a count, not a time, and the
// fakes' own reads are their processes'.
std::int64_t readCalls() {
  const std::string io = readText("/proc/self/io");
  const std::size_t at = io.find("syscr: ");
  EXPECT_NE(at, std::string::npos) << io;
  // Skips the 7 characters of "syscr: "; stoll then stops at the end of the line. Reading this
  // file costs read calls itself, but that share is about the same in each measurement and drops
  // out when two costs are subtracted.
  return at == std::string::npos ? 0 : std::stoll(io.substr(at + 7));
}

struct CycleCost {
  std::vector<std::string> calls;
  std::int64_t reads = 0;
};

// One cycle of a first sync part done: `managed` accounts recorded and in place (the part the
// cycles before did), then the same three new users, within the budget.
CycleCost cycleWithManaged(std::size_t managed, const config::AccountPolicy& policy) {
  FakeHost host;
  std::vector<AccessUser> users;
  std::vector<ManagedAccount> recorded;
  std::string members;
  for (std::size_t i = 0; i < managed; ++i) {
    const auto id = static_cast<std::int64_t>(i + 1);
    // Has to be the name that the template renders for the username "m" and this ID. With another
    // name the accounts prepared here would not be the ones listed, and the sync would create new
    // ones.
    const std::string name = fmt::format("m_{}", id);
    host.addConvergedUser(name, 2000 + id, "/bin/bash");
    members += (i == 0 ? "" : ",") + name;
    users.push_back(listed(id, "m"));
    recorded.push_back({id, name});
  }
  host.setManagedMembers(members);
  const std::string stateDir = host.root() + "/state";
  EXPECT_TRUE(saveState(stateDir + "/accounts.json", recorded));
  // These IDs are far above the managed ones, so the three names are the same for each size and
  // the call lists can be compared directly.
  for (std::int64_t id : {900001, 900002, 900003}) users.push_back(listed(id, "new"));
  // The managed accounts' first cycle made their authorized_keys; a later one finds them.
  for (const ManagedAccount& account : recorded) {
    writeText(host.home(account.SystemUser) + "/.ssh/authorized_keys", "");
  }

  const SteppingClock clock{.step = std::chrono::seconds(0)};
  // Taken right before the sync, after the setup, and read again right after it, before the call
  // log is fetched. Reads by the fixture on either side would otherwise be counted as the sync's.
  const std::int64_t before = readCalls();
  auto [result, status] = syncWith(Context::Background(), policy, stateDir, users, host.paths(),
                                   clock.budget(std::chrono::seconds(60)));
  const std::int64_t reads = readCalls() - before;
  EXPECT_TRUE(status) << status.error().text();
  EXPECT_EQ(result.Accounts.size(), users.size());
  return {.calls = host.calls(), .reads = reads};
}

// A cycle of a long first sync re-checks every account the cycles before made: each must cost
// next to nothing, so that each cycle's budget goes to new users however far the sync got. An
// account in place runs no tool and reads no file of its own: the tools run for the new users
// alone, and the reads grow only with the one pass over the account files and the state.
TEST(FirstSyncCycles, AccountsAlreadyInPlaceCostNoToolAndNoReadEach) {
  const config::AccountPolicy policy = makePolicy({.shell = "/bin/bash"});
  // The cost with no managed account at all, which is the cost of the three new users and the
  // fixed part of a sync. Subtracting it leaves what the managed accounts add.
  const CycleCost alone = cycleWithManaged(0, policy);
  ASSERT_THAT(alone.calls, testing::Contains(StartsWith("useradd ")).Times(3));
  for (std::size_t managed : {20u, 200u, 2000u}) {
    SCOPED_TRACE(managed);
    const CycleCost cost = cycleWithManaged(managed, policy);
    EXPECT_EQ(cost.calls, alone.calls);
    // A read per account, or a scan of passwd for each, would be `managed` reads at least.
    EXPECT_LT(cost.reads - alone.reads, static_cast<std::int64_t>(managed / 4))
        << cost.reads << " reads against " << alone.reads;
  }
}

// An existing account the agent neither made nor recorded is taken over, and the result says
// so once, with its user ID; recorded and newly made accounts are not taken over.
TEST_F(SyncFlow, AnExistingAccountIsTakenOverAndSaidSoOnce) {
  host_.addUser("carol", 2500);
  host_.addUser("kept", 2501);
  writeText(host_.home("carol") + "/.ssh/authorized_keys", "ssh-ed25519 AAAA carol\n");
  record({{8, "kept"}});
  // Users 7 and 10 both name carol, which was not recorded. The take-over is said once, for user
  // 7. kept is recorded and nina_9 is new, so neither is one.
  const std::vector<AccessUser> users{listed(7, "x", "carol"), listed(8, "x", "kept"),
                                      listed(9, "Nina"), listed(10, "y", "carol")};
  auto [result, status] = sync(users, policy_);
  ASSERT_TRUE(status) << status.error().text();
  // Without a shadow file the fixture gives no facts, so no other change is known.
  EXPECT_THAT(changesOf(result), ElementsAre("taken-over 7 carol uid 2500", "created 9 nina_9"));
  EXPECT_THAT(callsNaming("carol"), testing::Contains("usermod -L carol"));
  EXPECT_EQ(keysOf("carol"), "");
  EXPECT_THAT(recordedIDs(), ElementsAre(7, 8, 9, 10));

  // The same list again: carol is recorded by now, so the account counts as managed and no further
  // take-over may be reported.
  auto [next, nextStatus] = sync(users, policy_);
  ASSERT_TRUE(nextStatus) << nextStatus.error().text();
  for (const std::string& change : changesOf(next)) {
    EXPECT_THAT(change, testing::Not(StartsWith("taken-over"))) << change;
  }
}

TEST_F(SyncFlow, ATakeOverThatFailsIsNotSaidToHaveHappened) {
  host_.addUser("carol", 2500);
  host_.failWhen("usermod -L carol", 3);
  auto [result, status] = sync({listed(7, "x", "carol")}, policy_);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), "lock account carol: exit status 3");
  // The failure comes after the membership step, with the take-over half done. It is not reported,
  // since it would be read as finished.
  EXPECT_THAT(changesOf(result), IsEmpty());
  // Recorded all the same: it is in the managed group now, and is revoked when it leaves.
  EXPECT_THAT(recordedIDs(), ElementsAre(7));
}

// With adopt_existing_accounts off an existing account is refused and left as it was; it is
// not recorded, so it is refused again next time, and never revoked. Accounts the agent made
// or recorded are managed as always.
TEST_F(SyncFlow, WithoutAdoptionAnExistingAccountIsRefusedAndLeftAlone) {
  host_.addUser("carol", 2500);
  host_.addUser("kept", 2501);
  writeText(host_.home("carol") + "/.ssh/authorized_keys", "ssh-ed25519 AAAA carol\n");
  // User 7 is recorded, but for old_7 and not for carol. Whether an account is already managed
  // goes by its name, so a known ID does not open the way to another existing account.
  record({{8, "kept"}, {7, "old_7"}});
  config::AccountPolicy policy = policy_;
  policy.AdoptExistingAccounts = false;
  const std::vector<AccessUser> users{listed(7, "x", "carol"), listed(8, "x", "kept"),
                                      listed(9, "Nina")};
  const std::string refusal =
      "refusing to manage account carol: existing local account (user ID 2500) and "
      "account_policy.adopt_existing_accounts is false";
  // The second round starts from the state the first one saved. If the refused account had been
  // recorded there, it would pass as managed now, and carol would lose her key.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    host_.clearCalls();
    auto [result, status] = sync(users, policy);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text(), refusal);
    // One look with id, to learn that the account exists and which user ID the message should
    // give; no tool that changes something follows.
    EXPECT_THAT(callsNaming("carol"), ElementsAre("id -u carol"));
    EXPECT_EQ(keysOf("carol"), "ssh-ed25519 AAAA carol\n");
    ASSERT_EQ(result.Accounts.size(), 3u);
    EXPECT_FALSE(result.Accounts[0].Present);
    EXPECT_TRUE(result.Accounts[1].Present);
    EXPECT_TRUE(result.Accounts[2].Present);
    EXPECT_THAT(callsNaming("kept"), testing::Contains("usermod -L kept"));
    // User 7 keeps the name recorded for it, to be revoked when it leaves the list.
    EXPECT_EQ(readText(statePath()), encodeState({{7, "old_7"}, {8, "kept"}, {9, "nina_9"}}));
  }
}

}  // namespace
}  // namespace quillmere::accounts
