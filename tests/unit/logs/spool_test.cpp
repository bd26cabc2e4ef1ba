/*
 * Exercises the on-disk spool for log batches, one file per batch. SaveSpool writes a file named
 * after the time, and DrainSpool hands the files to a send callback in name order. The callback's
 * answer decides what happens next: a sent batch is deleted, a kept one stays and ends the drain,
 * a rejected one moves to the rejected subdirectory. Other tests put leftovers, subdirectories and
 * symbolic links in the way. Each test has its own temporary root, and a scripted Recorder plays
 * the remote side.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/state_dir.h"
#include "logs/store.h"
#include "logs/store/files.h"

namespace quillmere::logs {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

class SpoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this buffer, so it has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/spool_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // Neither this directory nor its parent exists yet, so a test that saves first also checks
    // that saving creates them.
    dir_ = root_ + "/state/spool";
  }
  void TearDown() override { fs::remove_all(root_); }

  // Writes a file directly, bypassing SaveSpool, so that a test can choose its name and content.
  // Missing parents are created on the way.
  static void put(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }
  static std::string read(const std::string& path) {
    return files::ReadFile(path, files::kMaxGrowingFileBytes).value();
  }
  static std::vector<std::string> names(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path().filename());
    // Directory iteration has no defined order, so the names are sorted before they are compared
    // with fixed lists.
    std::sort(out.begin(), out.end());
    return out;
  }
  static mode_t mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    // The mask drops the file type and keeps the permission bits along with setuid, setgid and
    // sticky, so a stray special bit would fail the comparison too.
    return st.st_mode & 07777;
  }

  // A send that records what it was given and answers from a script (Sent when it runs out).
  struct Recorder {
    std::vector<std::string> sent;
    std::vector<SendResult> answers;
    SpoolSend fn() {
      // The callback holds a pointer to this Recorder, which must therefore outlive the drain it
      // is passed to.
      return [this](std::string_view payload) {
        // The payload is copied because the view need not stay valid after the call. Recording
        // comes first, so call number n reads answers[n - 1].
        sent.emplace_back(payload);
        if (sent.size() <= answers.size()) return answers[sent.size() - 1];
        return SendResult{};
      };
    }
  };

  std::string root_;
  std::string dir_;
};

TEST_F(SpoolTest, SaveWritesExactlyThePayloadUnderATimeName) {
  // Under this umask a file created with default modes would be readable by everyone, so the 0700
  // and 0600 below show that saving asks for tighter ones.
  const mode_t old = ::umask(022);
  const std::string payload = "[{\"timestamp\":\"\",\"category\":\"\",\"event_type\":\"\"}]";
  ASSERT_TRUE(SaveSpool(dir_, payload));
  ::umask(old);
  const std::vector<std::string> files = names(dir_);
  ASSERT_EQ(files.size(), 1u);
  // Present-day times in nanoseconds have nineteen digits. With equal width, sorting the names as
  // text sorts them by time.
  EXPECT_THAT(files[0], MatchesRegex("[1-9][0-9]{18}\\.json"));
  EXPECT_EQ(read(dir_ + "/" + files[0]), payload);
  EXPECT_EQ(mode(dir_), 0700u);
  EXPECT_EQ(mode(dir_ + "/" + files[0]), 0600u);
}

TEST_F(SpoolTest, BatchesDrainOldestFirstAndAreDeleted) {
  // The saves follow one another at once, yet their names must differ and increase: with equal
  // names one batch would replace another, and the count below would not be three.
  ASSERT_TRUE(SaveSpool(dir_, "first"));
  ASSERT_TRUE(SaveSpool(dir_, "second"));
  ASSERT_TRUE(SaveSpool(dir_, "third"));
  EXPECT_EQ(names(dir_).size(), 3u);
  Recorder send;
  ASSERT_TRUE(DrainSpool(dir_, send.fn()));
  EXPECT_THAT(send.sent, ElementsAre("first", "second", "third"));
  EXPECT_TRUE(names(dir_).empty());
}

TEST_F(SpoolTest, NamesOrderTheDrainNotWritingOrder) {
  // Written as 2, 1, 10, so the order a, b, c can only come from the names.
  put(dir_ + "/1700000000000000002.json", "b");
  put(dir_ + "/1700000000000000001.json", "a");
  put(dir_ + "/1700000000000000010.json", "c");
  Recorder send;
  ASSERT_TRUE(DrainSpool(dir_, send.fn()));
  EXPECT_THAT(send.sent, ElementsAre("a", "b", "c"));
}

TEST_F(SpoolTest, AKeptBatchStopsTheDrain) {
  put(dir_ + "/1700000000000000001.json", "a");
  put(dir_ + "/1700000000000000002.json", "b");
  put(dir_ + "/1700000000000000003.json", "c");
  Recorder send;
  // The second answer falls to b. It stays on disk and c is not even offered, so later batches do
  // not overtake a kept one.
  send.answers = {SendResult{}, SendResult{SendOutcome::Keep, Error("remote status 503")}};
  const Status s = DrainSpool(dir_, send.fn());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "remote status 503");
  EXPECT_THAT(send.sent, ElementsAre("a", "b"));
  EXPECT_THAT(names(dir_), ElementsAre("1700000000000000002.json", "1700000000000000003.json"));

  Recorder again;
  // Keep without an error still fails the drain, which then builds its own message from the file
  // name. That name ends in 2 because the first drain deleted only the batch before it.
  again.answers = {SendResult{SendOutcome::Keep, std::nullopt}};
  const Status kept = DrainSpool(dir_, again.fn());
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().text(), "send spooled batch 1700000000000000002.json: kept");
}

TEST_F(SpoolTest, RejectedBatchesMoveAsideAndTheDrainGoesOn) {
  put(dir_ + "/1700000000000000001.json", "a");
  put(dir_ + "/1700000000000000002.json", "poison");
  put(dir_ + "/1700000000000000003.json", "c");
  Recorder send;
  // Unlike Keep, Rejected lets the drain go on, and c gets the default Sent answer. Otherwise a
  // batch the remote refuses for good would block those behind it.
  send.answers = {SendResult{}, SendResult{SendOutcome::Rejected, Error("remote status 400")}};
  std::vector<RejectedBatch> rejected;
  // The optional list receives the new path and the send error of each rejected batch; the drain
  // itself still succeeds.
  ASSERT_TRUE(DrainSpool(dir_, send.fn(), &rejected));
  EXPECT_THAT(send.sent, ElementsAre("a", "poison", "c"));
  EXPECT_THAT(names(dir_), ElementsAre("rejected"));
  const std::string moved = dir_ + "/rejected/1700000000000000002.json";
  EXPECT_EQ(read(moved), "poison");
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(rejected[0].path, moved);
  EXPECT_EQ(rejected[0].error.text(), "remote status 400");

  // The rejected directory is passed over by later drains.
  Recorder later;
  ASSERT_TRUE(DrainSpool(dir_, later.fn()));
  EXPECT_TRUE(later.sent.empty());
  EXPECT_EQ(read(moved), "poison");
}

TEST_F(SpoolTest, RejectedDirectoryKeepsTheNewestBatches) {
  const std::string rejectedDir = dir_ + "/rejected";
  // Fills the directory exactly to its limit. Starting at 10 gives every suffix two digits, so
  // text order matches number order as long as the limit is at most 90.
  for (int i = 10; i < 10 + static_cast<int>(kMaxRejectedBatches); ++i) {
    put(rejectedDir + "/17000000000000000" + std::to_string(i) + ".json", "old");
  }
  // An unfinished file in the rejected directory is cleared as well; if it stayed, the count below
  // would be one too high.
  put(rejectedDir + "/1700000000000000099.json.tmp", "partial");
  put(dir_ + "/1700000000000000100.json", "x");
  Recorder send;
  send.answers = {SendResult{SendOutcome::Rejected, Error("remote status 422")}};
  ASSERT_TRUE(DrainSpool(dir_, send.fn()));
  std::vector<std::string> kept = names(rejectedDir);
  ASSERT_EQ(kept.size(), kMaxRejectedBatches);
  // The newly rejected batch makes one too many, so the oldest, ending in 10, is gone.
  EXPECT_EQ(kept.front(), "1700000000000000011.json");
  EXPECT_EQ(kept.back(), "1700000000000000100.json");

  // SaveRejected stores a batch here without a drain. Its name comes from the current time and
  // sorts after the fixed ones, so it stays and the file ending in 11 is pushed out.
  StatusOr<std::string> fresh = SaveRejected(dir_, "fresh");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(read(*fresh), "fresh");
  EXPECT_EQ(fs::path(*fresh).parent_path(), rejectedDir);
  kept = names(rejectedDir);
  ASSERT_EQ(kept.size(), kMaxRejectedBatches);
  EXPECT_EQ(kept.front(), "1700000000000000012.json");
  EXPECT_EQ(kept.back(), fs::path(*fresh).filename());
}

TEST_F(SpoolTest, LeftoversOfInterruptedSavesAreRemovedNotSent) {
  put(dir_ + "/1700000000000000001.json", "a");
  // The .tmp ending marks a write that did not finish, here JSON cut off in the middle. The drain
  // deletes it and goes on to the next batch.
  put(dir_ + "/1700000000000000002.json.tmp", "[{\"timest");
  put(dir_ + "/1700000000000000003.json", "c");
  Recorder send;
  ASSERT_TRUE(DrainSpool(dir_, send.fn()));
  EXPECT_THAT(send.sent, ElementsAre("a", "c"));
  EXPECT_TRUE(names(dir_).empty());
}

TEST_F(SpoolTest, SubdirectoriesAreIgnored) {
  put(dir_ + "/1700000000000000001.json", "a");
  // This name sorts before the batch, so the drain comes to it first and has to pass over it
  // without entering or deleting it.
  fs::create_directories(dir_ + "/0-subdir");
  put(dir_ + "/0-subdir/1600000000000000000.json", "inside");
  Recorder send;
  ASSERT_TRUE(DrainSpool(dir_, send.fn()));
  EXPECT_THAT(send.sent, ElementsAre("a"));
  EXPECT_THAT(names(dir_), ElementsAre("0-subdir"));
  EXPECT_EQ(read(dir_ + "/0-subdir/1600000000000000000.json"), "inside");
}

TEST_F(SpoolTest, MissingDirectoryIsAnEmptySpool) {
  // Draining before anything was saved counts as success and must not create the directory.
  Recorder send;
  EXPECT_TRUE(DrainSpool(dir_, send.fn()));
  EXPECT_TRUE(send.sent.empty());
  EXPECT_FALSE(fs::exists(dir_));
}

TEST_F(SpoolTest, FileErrorsAreReturned) {
  // A spool path that is a file: neither saving nor draining can work.
  put(dir_, "not a directory");
  EXPECT_FALSE(SaveSpool(dir_, "x"));
  Recorder send;
  // Only a missing spool counts as empty; one that cannot be opened as a directory has to be
  // reported.
  EXPECT_FALSE(DrainSpool(dir_, send.fn()));
  EXPECT_TRUE(send.sent.empty());
}

// A link in the spool is no batch the agent wrote: what it points at is never sent, and the
// link does not hold up the batches behind it.
TEST_F(SpoolTest, LinksInTheSpoolAreNeitherSentNorFollowed) {
  put(root_ + "/outside/shadow", "root:secret");
  fs::create_directories(dir_);
  // The three links point to a file, to nothing and to a directory, and all sort ahead of the real
  // batch, so the drain has to get past each one.
  fs::create_symlink(root_ + "/outside/shadow", dir_ + "/1700000000000000001.json");
  fs::create_symlink(root_ + "/nowhere", dir_ + "/1700000000000000002.json");
  fs::create_symlink(root_ + "/outside", dir_ + "/1700000000000000003.json");
  put(dir_ + "/1700000000000000004.json", "b");
  Recorder send;
  ASSERT_TRUE(DrainSpool(dir_, send.fn()));
  EXPECT_THAT(send.sent, ElementsAre("b"));
  // Links stay where they are, unlike .tmp leftovers, which a drain deletes.
  EXPECT_THAT(names(dir_), ElementsAre("1700000000000000001.json", "1700000000000000002.json",
                                       "1700000000000000003.json"));
  EXPECT_EQ(read(root_ + "/outside/shadow"), "root:secret");
}

TEST_F(SpoolTest, ASpoolOrRejectedDirectoryThatIsALinkIsRefused) {
  const std::string outside = root_ + "/outside";
  fs::create_directories(outside);
  fs::create_directories(fs::path(dir_).parent_path());
  // The target is a real, writable directory, so following the link would work; the refusal comes
  // from the link itself.
  fs::create_symlink(outside, dir_);
  const std::string refused = "open " + dir_ + ": is a symbolic link, refused";
  const Status saved = SaveSpool(dir_, "batch");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text(), refused);
  // Gives the drain something it would send if it followed the link.
  put(outside + "/1700000000000000001.json", "planted");
  Recorder send;
  const Status drained = DrainSpool(dir_, send.fn());
  ASSERT_FALSE(drained);
  EXPECT_EQ(drained.error().text(), refused);
  EXPECT_TRUE(send.sent.empty());
  // Just the file put there by the test: the refused save wrote nothing through the link.
  EXPECT_THAT(names(outside), ElementsAre("1700000000000000001.json"));

  // The spool is real, its rejected directory a link: a refused batch stays in the spool.
  fs::remove(dir_);
  // Removing dir_ took away only the link, so its target still exists. It is emptied here so that
  // the last check can show that nothing was moved into it.
  fs::remove(outside + "/1700000000000000001.json");
  put(dir_ + "/1700000000000000001.json", "poison");
  fs::create_symlink(outside, dir_ + "/rejected");
  const std::string rejectedRefused = "open " + dir_ + "/rejected: is a symbolic link, refused";
  Recorder rejecting;
  // The batch is sent this time, and the move afterwards fails. The drain returns the directory
  // error instead of the remote's answer.
  rejecting.answers = {SendResult{SendOutcome::Rejected, Error("remote status 400")}};
  const Status quarantined = DrainSpool(dir_, rejecting.fn());
  ASSERT_FALSE(quarantined);
  EXPECT_EQ(quarantined.error().text(), rejectedRefused);
  EXPECT_EQ(read(dir_ + "/1700000000000000001.json"), "poison");
  StatusOr<std::string> fresh = SaveRejected(dir_, "fresh");
  ASSERT_FALSE(fresh);
  EXPECT_EQ(fresh.error().text(), rejectedRefused);
  EXPECT_TRUE(names(outside).empty());
}

TEST(SpoolFileNameTest, DecimalNanoseconds) {
  EXPECT_EQ(statedir::SpoolFileName(1700000000123456789), "1700000000123456789.json");
  // Numbers are not padded with zeros, so names sort by time only among values with the same
  // number of digits.
  EXPECT_EQ(statedir::SpoolFileName(5), "5.json");
}

}  // namespace
}  // namespace quillmere::logs
