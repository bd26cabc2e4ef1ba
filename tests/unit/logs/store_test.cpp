/*
 * Covers the tie between stored read positions and the configured log sources, and the full reset
 * of log state. The signature is a SHA-256 digest over normalised source texts; reconcileLogState
 * compares it with the one on disk, returns either the given positions or an empty map with a
 * reason, and stores the current signature for the next cycle. Several tests rely on that
 * carry-over by calling it repeatedly on one state directory. The last group plants files, a link
 * and a blocking directory to pin what resetLogState removes, what it leaves, and where it stops.
 */
#include "logs/store.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "../common/temp_dir.h"
#include "common/state_dir.h"
#include "logs/collect/sources.h"
#include "logs/source_config.h"
#include "logs/store/files.h"

namespace quillmere::logs {
namespace {

namespace fs = std::filesystem;

// The digest computed apart from the package's own helper.
std::string digestHex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  std::string out;
  char hex[3];
  for (unsigned char b : digest) {
    std::snprintf(hex, sizeof hex, "%02x", b);
    out += hex;
  }
  return out;
}

void writeText(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A file that cannot be opened gives an empty string, the same as an empty file; existence needs
// its own check.
std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

SourceConfig source(std::string kind, std::string name, std::string unit = "") {
  SourceConfig s;
  s.Kind = std::move(kind);
  s.Name = std::move(name);
  s.ServiceUnit = std::move(unit);
  return s;
}

// Holds a state directory, a non-empty state and a pair of sources. The state must have an entry,
// because a missing signature only causes a reset when positions are stored beside it.
class LogStateTest : public ::testing::Test {
 protected:
  std::string signatureFile() const { return readText(statedir::LogSourcesPath(dir())); }
  void writeSignatureFile(const std::string& content) const {
    writeText(statedir::LogSourcesPath(dir()), content);
  }
  const std::string& dir() const { return stateDir_.path(); }

  test::TempDir stateDir_;
  const StateMap someState_{{"src-1", {.Cursor = "c", .Offset = 0, .Inode = 0}}};
  const std::vector<SourceConfig> sources_{source("service", "ssh", "sshd.service"),
                                           source("file", "/var/log/auth.log")};
};

TEST(LogSourceSignature, IsTheDigestOfTheSortedSourceTexts) {
  // Kind and parser are trimmed and lower-cased, names only trimmed, and match values sorted, so 6
  // and 3 appear as 3,6 in textA.
  SourceConfig a = source(" Service ", " ssh ");
  a.IncludeMatches = {{"PRIORITY", {"6", "3"}}};
  SourceConfig b = source("file", "x");
  b.Parser = " SYSLOG";
  b.Category = "auth";
  // Fields: id, kind, name, unit, path, parser, category, type, include, exclude.
  const std::string textA = "\x1fservice\x1fssh\x1f\x1f\x1f\x1f\x1f\x1fPRIORITY=3,6\x1f";
  // The literal is split because a hex escape takes every hex digit that follows: \x1ffile would
  // be read as \x1ff, and \x1fauth as \x1fa. The s of service is no hex digit, so textA needs no
  // such split.
  const std::string textB =
      "\x1f"
      "file\x1fx\x1f\x1f\x1fsyslog\x1f"
      "auth\x1f\x1f\x1f";
  // Source texts are sorted before they are joined with \x1e, and \x1ffile sorts before
  // \x1fservice, so b comes first although it is passed second.
  EXPECT_EQ(logSourceSignature({a, b}), digestHex(textB + "\x1e" + textA));
  EXPECT_EQ(logSourceSignature({}), digestHex(""));
}

TEST(LogSourceSignature, SameOrDifferentSources) {
  std::vector<SourceConfig> base{source("service", "ssh", "sshd.service"),
                                 source("file", "/var/log/auth.log")};
  base[1].Parser = "syslog";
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
  // Kind and parser ignore letter case, but a name does not: SSH is another source than ssh. The
  // order of the sources does not count.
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

  std::vector<SourceConfig> x = base, y = base;
  x[0].IncludeMatches = {{"PRIORITY", {"3", "6"}}};
  y[0].IncludeMatches = {{"PRIORITY", {"6", "3"}}};
  EXPECT_EQ(logSourceSignature(x), logSourceSignature(y));
  y[0].IncludeMatches = {{"PRIORITY", {"6", "3", "4"}}};
  EXPECT_NE(logSourceSignature(x), logSourceSignature(y));
}

// A source's derived identity names its read position, and the signature says whether the
// positions still belong to the sources: an edit must change both or neither.
TEST(LogSourceSignature, ChangesExactlyWhenTheDerivedIdentityDoes) {
  SourceConfig base = source("service", "ssh", "sshd.service");
  base.Parser = "syslog";
  base.IncludeMatches = {{"PRIORITY", {"3", "6"}}};
  struct Case {
    const char* name;
    std::function<void(SourceConfig&)> edit;
    bool same;
  };
  // FileRoots enters neither value, so changing it keeps the read position. The name, service
  // unit, path, parser, category, event type and matches do take part, each after trimming or
  // sorting where the first cases show it.
  const std::vector<Case> cases = {
      {"kind in capitals", [](SourceConfig& s) { s.Kind = " SERVICE"; }, true},
      {"blanks around every text",
       [](SourceConfig& s) {
         s.Name = "\tssh ";
         s.ServiceUnit = " sshd.service";
         s.FilePath = " ";
         s.Category = "  ";
         s.EventType = "\n";
       },
       true},
      {"parser in capitals", [](SourceConfig& s) { s.Parser = "SysLog "; }, true},
      {"match values in another order",
       [](SourceConfig& s) {
         s.IncludeMatches = {{"PRIORITY", {"6", "3"}}};
       },
       true},
      {"file roots", [](SourceConfig& s) { s.FileRoots = std::vector<std::string>{"/x"}; }, true},
      {"name in capitals", [](SourceConfig& s) { s.Name = "SSH"; }, false},
      {"unit changed", [](SourceConfig& s) { s.ServiceUnit = "ssh.service"; }, false},
      {"path given", [](SourceConfig& s) { s.FilePath = "/var/log/auth.log"; }, false},
      {"parser changed", [](SourceConfig& s) { s.Parser = "json"; }, false},
      {"category changed", [](SourceConfig& s) { s.Category = "auth"; }, false},
      {"event type changed", [](SourceConfig& s) { s.EventType = "ssh"; }, false},
      {"exclude match added",
       [](SourceConfig& s) {
         s.ExcludeMatches = {{"_COMM", {"cron"}}};
       },
       false},
  };
  // Both values are compared with the unedited base under the same expectation. If only the
  // identity moved, a source would lose its position without a reset; if only the signature did,
  // positions that still fit would be dropped.
  for (const Case& c : cases) {
    SourceConfig edited = base;
    c.edit(edited);
    EXPECT_EQ(sourceStateID(edited) == sourceStateID(base), c.same) << c.name;
    EXPECT_EQ(logSourceSignature({edited}) == logSourceSignature({base}), c.same) << c.name;
  }
}

TEST_F(LogStateTest, FirstStartCreatesTheSignatureWithoutReset) {
  // No signature and no positions is a first start: there is nothing to discard, so the reason
  // stays None and the file is just created.
  ReconciledState got = reconcileLogState(dir(), {}, sources_);
  ASSERT_FALSE(got.err) << got.err->text();
  EXPECT_TRUE(got.state.empty());
  EXPECT_EQ(got.reset, LogStateReset::None);
  EXPECT_EQ(signatureFile(), logSourceSignature(sources_) + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(statedir::LogSourcesPath(dir()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);
}

TEST_F(LogStateTest, StoredSignatureDecidesTheReset) {
  const std::string current = logSourceSignature(sources_);
  struct Case {
    const char* name;
    std::string fileContent;  // "" with exists=false: no file
    bool exists;
    bool stateEntries;
    LogStateReset reset;
  };
  // Surrounding whitespace is ignored when comparing, and a file of nothing but whitespace counts
  // as missing. A missing signature resets only if positions exist, but a different one is
  // reported even with an empty state.
  const std::vector<Case> cases = {
      {"equal", current + "\n", true, true, LogStateReset::None},
      {"equal without line feed", current, true, true, LogStateReset::None},
      {"equal with blank lines", "\n" + current + "\n\n", true, true, LogStateReset::None},
      {"changed", digestHex("other") + "\n", true, true, LogStateReset::SourcesChanged},
      {"changed, empty state", digestHex("other") + "\n", true, false,
       LogStateReset::SourcesChanged},
      {"missing with state", "", false, true, LogStateReset::SignatureMissing},
      {"blank file counts as missing", " \n\t\n", true, true, LogStateReset::SignatureMissing},
      {"missing without state", "", false, false, LogStateReset::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case left a signature behind, which would spoil the cases that need none;
    // removing an absent file is no error.
    fs::remove(statedir::LogSourcesPath(dir()));
    if (c.exists) writeSignatureFile(c.fileContent);
    const StateMap given = c.stateEntries ? someState_ : StateMap{};
    ReconciledState got = reconcileLogState(dir(), given, sources_);
    ASSERT_FALSE(got.err) << got.err->text();
    EXPECT_EQ(got.state, c.reset != LogStateReset::None ? StateMap{} : given);
    EXPECT_EQ(got.reset, c.reset);
    EXPECT_EQ(signatureFile(), current + "\n");
  }
}

TEST_F(LogStateTest, AfterAResetTheNextCycleKeepsTheOldPositions) {
  writeSignatureFile(digestHex("before") + "\n");
  // This call already stores the new signature, so the second one finds a match and returns the
  // same old positions instead of resetting again.
  ASSERT_EQ(reconcileLogState(dir(), someState_, sources_).reset, LogStateReset::SourcesChanged);
  // The cycle sent nothing, so the old state file stays; the next cycle collects from it.
  ReconciledState got = reconcileLogState(dir(), someState_, sources_);
  ASSERT_FALSE(got.err);
  EXPECT_EQ(got.state, someState_);
  EXPECT_EQ(got.reset, LogStateReset::None);
}

// The signature is stored every cycle, but a file already holding it is left alone (its
// inode stays); one that differs in any byte, or a link, is replaced.
TEST_F(LogStateTest, AnUnchangedSignatureFileIsNotWrittenAgain) {
  const std::string path = statedir::LogSourcesPath(dir());
  const std::string stored = logSourceSignature(sources_) + "\n";
  // lstat reports on the path itself, so a link would show its own inode, not its target's.
  const auto inode = [&] {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
    return st.st_ino;
  };
  ASSERT_FALSE(reconcileLogState(dir(), {}, sources_).err);
  const ino_t first = inode();
  ASSERT_FALSE(reconcileLogState(dir(), someState_, sources_).err);
  EXPECT_EQ(inode(), first);

  // Whether to rewrite is decided on exact bytes, unlike the trimmed comparison that decides a
  // reset.
  writeSignatureFile(logSourceSignature(sources_));  // the same digest without its line feed
  const ino_t unterminated = inode();
  ASSERT_FALSE(reconcileLogState(dir(), someState_, sources_).err);
  EXPECT_NE(inode(), unterminated);
  EXPECT_EQ(signatureFile(), stored);

  test::TempDir outside;
  const std::string target = outside.path("same");
  std::ofstream(target, std::ios::binary) << stored;
  fs::remove(path);
  fs::create_symlink(target, path);
  ASSERT_FALSE(reconcileLogState(dir(), someState_, sources_).err);
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_EQ(signatureFile(), stored);
}

TEST_F(LogStateTest, ALinkAtTheSignatureFileIsReplacedNotWrittenThrough) {
  test::TempDir outside;
  const std::string target = outside.path("planted");
  std::ofstream(target, std::ios::binary) << "planted\n";
  fs::create_symlink(target, statedir::LogSourcesPath(dir()));
  ASSERT_FALSE(reconcileLogState(dir(), someState_, sources_).err);
  EXPECT_FALSE(fs::is_symlink(statedir::LogSourcesPath(dir())));
  EXPECT_EQ(signatureFile(), logSourceSignature(sources_) + "\n");
  std::ifstream in(target, std::ios::binary);
  std::ostringstream planted;
  planted << in.rdbuf();
  EXPECT_EQ(planted.str(), "planted\n");
}

TEST_F(LogStateTest, UnreadableOrUnwritableSignatureFileIsAnError) {
  // A directory at this path cannot be read as a file by any user, root included, which permission
  // bits alone would not ensure.
  fs::create_directory(statedir::LogSourcesPath(dir()));
  ReconciledState got = reconcileLogState(dir(), someState_, sources_);
  ASSERT_TRUE(got.err);
  EXPECT_NE(got.err->text().find(statedir::LogSourcesPath(dir())), std::string::npos)
      << got.err->text();
  // On an error the given positions are handed back, so a caller does not lose them to a failure
  // of the signature file.
  EXPECT_EQ(got.state, someState_);

  // With the parent absent the read finds nothing, which is no error by itself, and the write then
  // fails with NotExist.
  got = reconcileLogState(dir() + "/absent", someState_, sources_);
  ASSERT_TRUE(got.err);
  EXPECT_TRUE(got.err->is(Errc::NotExist)) << got.err->text();
  EXPECT_EQ(got.state, someState_);
  // The signature was missing beside stored positions: that is said even though it could not
  // be written.
  EXPECT_EQ(got.reset, LogStateReset::SignatureMissing);
}

// ---- Reset ---------------------------------------------------------------------------------

class ResetLogStateTest : public testing::Test {
 protected:
  std::string path(const char* name) const { return dir_.path(name); }
  std::string spool() const { return path("spool"); }
  test::TempDir dir_;
};

// Having nothing to remove is not an error, and the spool exists afterwards even if it did not
// before.
TEST_F(ResetLogStateTest, EmptyStateDirGainsAnEmptyPrivateSpool) {
  ASSERT_TRUE(resetLogState(dir_.path()).has_value());
  EXPECT_TRUE(fs::is_directory(spool()));
  EXPECT_TRUE(fs::is_empty(spool()));
  EXPECT_EQ(modeOf(spool()), 0700u);
}

TEST_F(ResetLogStateTest, RemovesEveryStateFileAndTheSpoolContents) {
  for (const char* name :
       {"journal.cursor", "log.offsets.json", "log.state.json", "log.sources.sha256"}) {
    writeText(path(name), "state");
  }
  fs::create_directories(spool() + "/nested/deeper");
  writeText(spool() + "/batch-1.json", "[]");
  writeText(spool() + "/nested/deeper/x", "[]");
  // The link is made before its target exists, which symlinks allow; the next line creates the key
  // it points to. Cleaning the spool must unlink the entry and leave the key alone.
  fs::create_symlink(path("agent.key"), spool() + "/link");
  writeText(path("agent.key"), "key");
  writeText(path("accounts.json"), "{}");

  ASSERT_TRUE(resetLogState(dir_.path()).has_value());
  for (const char* name :
       {"journal.cursor", "log.offsets.json", "log.state.json", "log.sources.sha256"}) {
    // symlink_status does not follow links, so even a dangling link left under one of these names
    // would count as existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(path(name)))) << name;
  }
  EXPECT_TRUE(fs::is_empty(spool()));
  EXPECT_EQ(readText(path("agent.key")), "key") << "a link in the spool is not followed";
  EXPECT_EQ(readText(path("accounts.json")), "{}");
}

TEST_F(ResetLogStateTest, StopsAtTheFirstFailure) {
  writeText(path("journal.cursor"), "c");
  writeText(path("log.offsets.json"), "o");
  // A directory with an entry inside cannot be removed by a plain file removal, so this state file
  // fails. The cursor and offsets files are gone by then, while the signature and the spool, which
  // come later in the order, stay.
  fs::create_directories(path("log.state.json") + "/blocker");
  writeText(path("log.sources.sha256"), "sig");
  fs::create_directories(spool());
  writeText(spool() + "/batch-1.json", "[]");

  EXPECT_FALSE(resetLogState(dir_.path()).has_value());
  EXPECT_FALSE(fs::exists(path("journal.cursor")));
  EXPECT_FALSE(fs::exists(path("log.offsets.json")));
  EXPECT_TRUE(fs::exists(path("log.sources.sha256")));
  EXPECT_TRUE(fs::exists(spool() + "/batch-1.json"));
}

}  // namespace
}  // namespace quillmere::logs
