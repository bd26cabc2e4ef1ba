/*
 * Checks how the map of log read positions is stored as JSON and read back. Tests write the state
 * file by hand or through WriteState, then compare ReadState's result, the exact bytes or the
 * inode. The reading half pins which inputs mean an empty map and which are decode errors. The
 * writing half pins the text form, and that a change arrives as a new file while an unchanged
 * state leaves the present one alone. Inode numbers are the witness for that, since content alone
 * cannot tell a rewrite from a skipped write.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/files.h"
#include "logs/store.h"
#include "logs/store/files.h"

namespace quillmere::logs {
namespace {

namespace fs = std::filesystem;

// Gives each test a fresh directory and a path in it for the state file, which does not exist
// until the test creates it.
class StateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/state_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/log.state.json";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The temporary stream closes at the end of the statement, so the bytes are in the file before
  // the next read; earlier content is truncated.
  void put(const std::string& content) { std::ofstream(path_, std::ios::binary) << content; }
  std::string contents() const {
    return files::ReadFile(path_, files::kMaxGrowingFileBytes).value();
  }

  std::string dir_;
  std::string path_;
};

TEST_F(StateTest, MissingEmptyAndNullAreEmptyMaps) {
  StatusOr<StateMap> missing = ReadState(path_);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
  for (const char* content : {"", "null", " null\n"}) {
    put(content);
    StatusOr<StateMap> state = ReadState(path_);
    ASSERT_TRUE(state) << content;
    EXPECT_TRUE(state->empty()) << content;
  }
}

TEST_F(StateTest, MalformedFilesFail) {
  // Refusal goes by the written form of a number, not its value: 1e3 and 1.0 are whole but still
  // fail, and an inode, being unsigned, takes no -1. One bad member fails the whole file.
  for (const char* content :
       {"[]", "{", R"({"a":{"cursor":"x"})", R"({"a":[]})", R"({"a":"x"})",
        R"({"a":{"offset":"12"}})", R"({"a":{"offset":1.5}})", R"({"a":{"offset":1e3}})",
        R"({"a":{"inode":-1}})", R"({"a":{"inode":1.0}})", R"({"a":{"cursor":7}})",
        R"({"a":{"head_bytes":"1024"}})", R"({"a":{"head_bytes":2.5}})",
        R"({"a":{"head_sha256":12}})", "garbage"}) {
    put(content);
    StatusOr<StateMap> state = ReadState(path_);
    ASSERT_FALSE(state) << content;
    EXPECT_TRUE(state.error().is(Errc::Decode)) << content << ": " << state.error().text();
  }
}

TEST_F(StateTest, ReadsEntriesWithTheReadingRules) {
  // Member names match in any letter case, unknown members are skipped, and null counts as absent.
  // A null entry still yields a key with a default SourceState instead of vanishing. The inode is
  // 2^64-1, which a detour through a double or a signed integer would lose.
  put(R"({"default-journal":{"cursor":"s=1;i=2","other":true},)"
      R"("src-0123456789abcdef":{"Offset":120,"INODE":18446744073709551615},)"
      R"("nothing":{},"nulls":{"cursor":null,"offset":null},"null-entry":null})");
  StatusOr<StateMap> state = ReadState(path_);
  ASSERT_TRUE(state) << state.error().text();
  const StateMap want = {
      {"default-journal", SourceState{"s=1;i=2", 0, 0}},
      {"src-0123456789abcdef", SourceState{"", 120, 18446744073709551615ULL}},
      {"nothing", SourceState{}},
      {"nulls", SourceState{}},
      {"null-entry", SourceState{}},
  };
  EXPECT_EQ(*state, want);
}

TEST_F(StateTest, WritesCompactSortedJSONWithoutZeroMembers) {
  ASSERT_TRUE(WriteState(path_, {}));
  EXPECT_EQ(contents(), "{}");
  const StateMap state = {
      {"src-b", SourceState{"", 0, 77}},
      {"default-journal", SourceState{"s=<1>&", 0, 0}},
      {"src-a", SourceState{"", 120, 18446744073709551615ULL}},
      {"src-c", SourceState{"c", -5, 0}},
      {"src-empty", SourceState{}},
  };
  ASSERT_TRUE(WriteState(path_, state));
  EXPECT_EQ(contents(), R"({"default-journal":{"cursor":"s=\u003c1\u003e\u0026"},)"
                        R"("src-a":{"offset":120,"inode":18446744073709551615},)"
                        R"("src-b":{"inode":77},"src-c":{"cursor":"c","offset":-5},)"
                        R"("src-empty":{}})");
  StatusOr<StateMap> back = ReadState(path_);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, state);
}

TEST_F(StateTest, FileHeadIsAnOptionalPairOfMembersAfterThePosition) {
  const std::string digest(64, 'a');
  SourceState withHead{.Cursor = "", .Offset = 3000, .Inode = 77};
  withHead.HeadBytes = 1024;
  withHead.HeadSHA256 = digest;
  SourceState shortHead{.Cursor = "", .Offset = 0, .Inode = 5};
  shortHead.HeadBytes = 12;
  shortHead.HeadSHA256 = digest;
  const StateMap state = {{"src-a", withHead},
                          {"src-b", shortHead},
                          {"src-c", SourceState{"", 9, 8}},
                          {"default-journal", SourceState{"s=1", 0, 0}}};
  ASSERT_TRUE(WriteState(path_, state));
  const std::string hash = R"("head_sha256":")" + digest + R"(")";
  EXPECT_EQ(contents(), R"({"default-journal":{"cursor":"s=1"},)"
                        R"("src-a":{"offset":3000,"inode":77,"head_bytes":1024,)" +
                            hash + R"(},"src-b":{"inode":5,"head_bytes":12,)" + hash +
                            R"(},"src-c":{"offset":9,"inode":8}})");
  StatusOr<StateMap> back = ReadState(path_);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, state);

  // An older agent's entry has neither member and reads as no head.
  put(R"({"src-a":{"offset":3000,"inode":77},"src-b":{"HEAD_BYTES":null,"head_sha256":null}})");
  back = ReadState(path_);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->at("src-a"), (SourceState{"", 3000, 77}));
  EXPECT_EQ(back->at("src-b"), SourceState{});
}

TEST_F(StateTest, ReplacesTheFileAtomically) {
  // Under umask 022 a file created with the common 0666 would show 0644, so finding 0600 below
  // proves that the writer narrows the mode itself.
  const mode_t old = ::umask(022);
  ASSERT_TRUE(WriteState(path_, {{"a", SourceState{"x", 0, 0}}}));
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const ino_t first = st.st_ino;

  // An existing file keeps its mode; the new content arrives in a new file, so a reader of
  // the old one never sees a torn state.
  ASSERT_EQ(::chmod(path_.c_str(), 0640), 0);
  ASSERT_TRUE(WriteState(path_, {{"b", SourceState{"y", 0, 0}}}));
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // The old file still holds its inode while the replacement is created beside it, so the two
  // numbers must differ.
  EXPECT_NE(st.st_ino, first);
  EXPECT_EQ(contents(), R"({"b":{"cursor":"y"}})");
  // Only the state file may remain: a leftover temporary file would raise the count to 2.
  int entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir_)) ++entries;
  EXPECT_EQ(entries, 1);
}

// The state file is the agent's own: a link planted there is replaced, never written
// through, and what it pointed at stays as it was.
TEST_F(StateTest, ALinkAtTheStateFileIsReplacedNotWrittenThrough) {
  const std::string target = dir_ + "/elsewhere";
  std::ofstream(target, std::ios::binary) << "{}";
  fs::create_symlink(target, path_);
  ASSERT_TRUE(WriteState(path_, {{"a", SourceState{"x", 0, 0}}}));
  EXPECT_FALSE(fs::is_symlink(path_));
  EXPECT_EQ(contents(), R"({"a":{"cursor":"x"}})");
  EXPECT_EQ(files::ReadFile(target, files::kMaxGrowingFileBytes).value(), "{}");
}

// A cycle whose positions did not move writes nothing: the file (its inode) stays.
TEST_F(StateTest, TheSameStateLeavesTheFileAsItIs) {
  const StateMap state = {{"a", SourceState{"x", 0, 0}}};
  struct stat st {};
  ASSERT_TRUE(WriteState(path_, state));
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  const ino_t written = st.st_ino;
  ASSERT_TRUE(WriteState(path_, state));
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, written);

  ASSERT_TRUE(WriteState(path_, {{"a", SourceState{"x", 1, 0}}}));
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_NE(st.st_ino, written);
  EXPECT_EQ(contents(), R"({"a":{"cursor":"x","offset":1}})");
}

// Equal bytes behind a link are not the agent's file: the link is still replaced.
TEST_F(StateTest, ALinkToTheSameBytesIsStillReplaced) {
  const StateMap state = {{"a", SourceState{"x", 0, 0}}};
  const std::string target = dir_ + "/elsewhere";
  // EncodeState supplies the very bytes WriteState would produce, so a check that compared content
  // through the link would wrongly conclude that there was nothing to do.
  std::ofstream(target, std::ios::binary) << EncodeState(state);
  fs::create_symlink(target, path_);
  ASSERT_TRUE(WriteState(path_, state));
  EXPECT_FALSE(fs::is_symlink(path_));
  EXPECT_EQ(contents(), EncodeState(state));
}

// An empty map still has to be written, and the writer does not create parent directories, so the
// call reports failure.
TEST_F(StateTest, WriteFailsWhenTheDirectoryIsMissing) {
  EXPECT_FALSE(WriteState(dir_ + "/missing/log.state.json", {}));
}

}  // namespace
}  // namespace quillmere::logs
