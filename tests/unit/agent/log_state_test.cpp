/*
 * Checks how the agent notices that its configured log sources have changed, and when it then
 * drops the collection positions it holds. The LogSourceSignature tests pin a SHA-256 digest that
 * ignores source order, surrounding blanks and the letter case of kind and parser, but reacts to
 * real edits. The fixture tests hand a state map and the sources to reconcileLogState, which
 * weighs that digest against the one stored in the state directory, returns the map or an empty
 * one, and leaves the current digest on disk. Each fixture test starts with no signature file.
 */
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "../common/temp_dir.h"
#include "agent/internal.h"
#include "log_capture.h"

namespace quillmere::agent {
namespace {

namespace fs = std::filesystem;
using logs::SourceConfig;
using test::LogCapture;

// Computes the digest independently of the agent's code, so the tests compare against a second
// implementation rather than against logSourceSignature itself.
std::string sha256Hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  std::string out;
  // Two hex digits and the terminating null; "%02x" keeps a leading zero, so byte 0x0a gives "0a"
  // and the text is 64 characters long.
  char hex[3];
  for (unsigned char b : digest) {
    std::snprintf(hex, sizeof hex, "%02x", b);
    out += hex;
  }
  return out;
}

SourceConfig source(std::string kind, std::string name, std::string unit = "") {
  SourceConfig s;
  s.Kind = std::move(kind);
  s.Name = std::move(name);
  s.ServiceUnit = std::move(unit);
  return s;
}

class LogStateTest : public ::testing::Test {
 protected:
  void SetUp() override { cfg_.StateDir = stateDir_.path(); }

  // Returns the raw bytes, so the tests can check the final line feed too. A file that cannot be
  // opened reads as "".
  std::string signatureFile() const {
    std::ifstream in(logSourceStatePath(cfg_), std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  void writeSignatureFile(const std::string& content) const {
    std::ofstream(logSourceStatePath(cfg_), std::ios::binary) << content;
  }

  test::TempDir stateDir_;
  config::Config cfg_;
  // Must not be empty: with an empty map a reset and a kept state would look the same.
  const logs::StateMap someState_{{"src-1", {.Cursor = "c", .Offset = 0, .Inode = 0}}};
  const std::vector<SourceConfig> sources_{source("service", "ssh", "sshd.service"),
                                           source("file", "/var/log/auth.log")};
};

// Pins the exact text that is hashed, because a change to it would make stored signatures differ
// and reset the positions of unchanged sources. Fields are joined by 0x1f and sources by 0x1e. The
// inputs carry blanks, capitals and unsorted match values on purpose: " Service " becomes
// "service" and {"6", "3"} becomes "3,6".
TEST(LogSourceSignature, IsTheDigestOfTheSortedSourceTexts) {
  SourceConfig a = source(" Service ", " ssh ");
  a.IncludeMatches = {{"PRIORITY", {"6", "3"}}};
  SourceConfig b = source("file", "x");
  b.Parser = " SYSLOG";
  b.Category = "auth";
  // Fields: id, kind, name, unit, path, parser, category, type, include, exclude.
  const std::string textA = "\x1fservice\x1fssh\x1f\x1f\x1f\x1f\x1f\x1fPRIORITY=3,6\x1f";
  // The literal is split because a hex escape takes as many hex digits as follow: the "f" of
  // "file" or the "a" of "auth" would otherwise become part of the escape.
  const std::string textB =
      "\x1f"
      "file\x1fx\x1f\x1f\x1fsyslog\x1f"
      "auth\x1f\x1f\x1f";
  // The sources go in as a, b but are hashed as b, a, since "file" sorts before "service". An
  // empty list hashes the empty text.
  EXPECT_EQ(logSourceSignature({a, b}), sha256Hex(textB + "\x1e" + textA));
  EXPECT_EQ(logSourceSignature({}), sha256Hex(""));
}

TEST(LogSourceSignature, SameOrDifferentSources) {
  std::vector<SourceConfig> base{source("service", "ssh", "sshd.service"),
                                 source("file", "/var/log/auth.log")};
  base[1].Parser = "syslog";
  // Edits a copy, so base stays the common reference for the cases that follow.
  auto changed = [&](auto edit) {
    std::vector<SourceConfig> copy = base;
    edit(copy);
    return copy;
  };
  struct Case {
    const char* name;
    std::vector<SourceConfig> sources;
    bool same;
  };
  const std::vector<Case> cases = {
      {"other order", {base[1], base[0]}, true},
      {"blanks around a name", changed([](auto& s) { s[0].Name = "  ssh\t"; }), true},
      {"kind in capitals", changed([](auto& s) { s[0].Kind = "SERVICE"; }), true},
      {"parser in capitals", changed([](auto& s) { s[1].Parser = " SysLog"; }), true},
      {"include match added", changed([](auto& s) {
         s[0].IncludeMatches = {{"PRIORITY", {"3", "6"}}};
       }),
       false},
      {"name in capitals", changed([](auto& s) { s[0].Name = "SSH"; }), false},
      {"category changed", changed([](auto& s) { s[1].Category = "auth"; }), false},
      {"source added", changed([](auto& s) { s.push_back(source("journal", "")); }), false},
      {"source removed", changed([](auto& s) { s.pop_back(); }), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(logSourceSignature(c.sources) == logSourceSignature(base), c.same) << c.name;
  }

  // Order among the values of one match does not count, but the set does: {"3", "6"} equals {"6",
  // "3"}, while adding "4" gives a new signature.
  std::vector<SourceConfig> x = base, y = base;
  x[0].IncludeMatches = {{"PRIORITY", {"3", "6"}}};
  y[0].IncludeMatches = {{"PRIORITY", {"6", "3"}}};
  EXPECT_EQ(logSourceSignature(x), logSourceSignature(y));
  y[0].IncludeMatches = {{"PRIORITY", {"6", "3", "4"}}};
  EXPECT_NE(logSourceSignature(x), logSourceSignature(y));
}

// With no stored signature and no state there is nothing to reset, so the call stays silent and
// just records the signature for the next start.
TEST_F(LogStateTest, FirstStartCreatesTheSignatureWithoutReset) {
  LogCapture logs;
  StatusOr<logs::StateMap> got = reconcileLogState(cfg_, {}, sources_);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(got->empty());
  EXPECT_EQ(logs.text(), "");
  EXPECT_EQ(signatureFile(), logSourceSignature(sources_) + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(logSourceStatePath(cfg_).c_str(), &st), 0);
  // The mask strips the file type bits; what remains must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600U);
}

// Runs the stored content against the presence of state. A differing signature resets and logs
// even when the state is already empty, whereas a missing one does so only if there are entries
// whose origin is unknown.
TEST_F(LogStateTest, StoredSignatureDecidesTheReset) {
  const std::string current = logSourceSignature(sources_);
  struct Case {
    const char* name;
    std::string fileContent;  // "" with exists=false: no file
    bool exists;
    bool stateEntries;
    bool reset;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"equal", current + "\n", true, true, false, nullptr},
      {"equal without line feed", current, true, true, false, nullptr},
      {"equal with blank lines", "\n" + current + "\n\n", true, true, false, nullptr},
      {"changed", sha256Hex("other") + "\n", true, true, true,
       "log sources changed; resetting per-source state for fresh collection"},
      {"changed, empty state", sha256Hex("other") + "\n", true, false, true,
       "log sources changed; resetting per-source state for fresh collection"},
      {"missing with state", "", false, true, true,
       "log state signature missing; resetting per-source state for fresh collection"},
      {"blank file counts as missing", " \n\t\n", true, true, true,
       "log state signature missing; resetting per-source state for fresh collection"},
      {"missing without state", "", false, false, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous round left a valid signature behind, which would turn the "missing" cases into
    // "equal" ones.
    fs::remove(logSourceStatePath(cfg_));
    if (c.exists) writeSignatureFile(c.fileContent);
    const logs::StateMap given = c.stateEntries ? someState_ : logs::StateMap{};
    LogCapture logs;
    StatusOr<logs::StateMap> got = reconcileLogState(cfg_, given, sources_);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.reset ? logs::StateMap{} : given);
    const std::string logged = logs.text();
    if (c.message != nullptr) {
      EXPECT_NE(logged.find(c.message), std::string::npos) << logged;
      // Counting line feeds proves that the reset is reported once, with no second message beside
      // it.
      EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
    } else {
      EXPECT_EQ(logged, "");
    }
    // Holds for each case, reset or not: "equal without line feed" and "equal with blank lines"
    // also end up in the normal form of digest plus one line feed.
    EXPECT_EQ(signatureFile(), current + "\n");
  }
}

TEST_F(LogStateTest, AfterAResetTheNextCycleKeepsTheOldPositions) {
  writeSignatureFile(sha256Hex("before") + "\n");
  // This call resets and stores the new signature, and its returned empty map is dropped on
  // purpose. Passing someState_ again below imitates a state file that was not rewritten.
  ASSERT_TRUE(reconcileLogState(cfg_, someState_, sources_));
  // The cycle sent nothing, so the old state file stays; the next cycle collects from it.
  LogCapture logs;
  StatusOr<logs::StateMap> got = reconcileLogState(cfg_, someState_, sources_);
  ASSERT_TRUE(got);
  // The signature now matches, so the old positions are accepted. One change of sources thus
  // causes a single reset.
  EXPECT_EQ(*got, someState_);
  EXPECT_EQ(logs.text(), "");
}

TEST_F(LogStateTest, ALinkAtTheSignatureFileIsReplacedNotWrittenThrough) {
  test::TempDir outside;
  const std::string target = outside.path("planted");
  // Known content outside the state directory shows whether the write followed the link.
  std::ofstream(target, std::ios::binary) << "planted\n";
  fs::create_symlink(target, logSourceStatePath(cfg_));
  ASSERT_TRUE(reconcileLogState(cfg_, someState_, sources_));
  EXPECT_FALSE(fs::is_symlink(logSourceStatePath(cfg_)));
  EXPECT_EQ(signatureFile(), logSourceSignature(sources_) + "\n");
  std::ifstream in(target, std::ios::binary);
  std::ostringstream planted;
  planted << in.rdbuf();
  EXPECT_EQ(planted.str(), "planted\n");
}

TEST_F(LogStateTest, UnreadableOrUnwritableSignatureFileIsAnError) {
  // A directory at the signature's path cannot be read or replaced as a file; the error must name
  // that path.
  fs::create_directory(logSourceStatePath(cfg_));
  StatusOr<logs::StateMap> got = reconcileLogState(cfg_, someState_, sources_);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().text().find(logSourceStatePath(cfg_)), std::string::npos)
      << got.error().text();

  config::Config missingDir = cfg_;
  // A missing signature alone is no error, as the first start shows, but a missing state directory
  // is, and the error keeps its NotExist code for callers to test.
  missingDir.StateDir = cfg_.StateDir + "/absent";
  got = reconcileLogState(missingDir, someState_, sources_);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(Errc::NotExist)) << got.error().text();
}

}  // namespace
}  // namespace quillmere::agent
