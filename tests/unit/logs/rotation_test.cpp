// A followed file rotated away: the rest of the file it was, then the file that replaced it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../common/temp_dir.h"
#include "common/context.h"
#include "decoded_events.h"
#include "logs/collect/source_result.h"
#include "logs/collect/sources.h"
#include "logs/event.h"
#include "logs/file/file_source.h"
#include "logs/file/inflated_copy.h"
#include "logs/file/previous_file.h"
#include "logs/store.h"

namespace quillmere::logs {
namespace {

namespace fs = std::filesystem;

// Gives each test a temporary directory, the steps a rotation is made of, and a pass over
// auth.log. The steps are public because the cases call them through a RotationTest reference from
// free functions and lambdas, where protected members are out of reach. An ASSERT inside a step
// ends that step only, not the test that called it.
class RotationTest : public ::testing::Test {
 protected:
  // Each case of a table starts in an empty directory.
  void emptyDir() const {
    fs::remove_all(dir_);
    fs::create_directory(dir_);
  }

 public:  // the rotation steps of the cases
  std::string at(const std::string& name) const { return dir_ + "/" + name; }
  // Creates the file when the name is free, so after a rename or removal this makes the new file,
  // even with empty `lines`. After a truncation it writes to the same file, from its start.
  void append(const std::string& name, const std::string& lines) const {
    std::ofstream out(at(name), std::ios::binary | std::ios::app);
    out << lines;
    ASSERT_TRUE(out.good());
  }
  // The file keeps its inode under the new name, which is how a pass without open files can find
  // it again.
  void rename(const std::string& from, const std::string& to) const {
    fs::rename(at(from), at(to));
  }
  // The copy has an inode of its own, so only its content can tie it to the file it was made from.
  void copy(const std::string& from, const std::string& to) const {
    fs::copy_file(at(from), at(to), fs::copy_options::overwrite_existing);
  }
  // Cuts the file in place: the inode stays and the size falls below the position a pass had
  // reached.
  void truncate(const std::string& name) const { fs::resize_file(at(name), 0); }
  void remove(const std::string& name) const { fs::remove(at(name)); }
  // As `compress` leaves a rotated file: NAME.gz in its place.
  void gzip(const std::string& name) const {
    std::ifstream in(at(name), std::ios::binary);
    const std::string content{std::istreambuf_iterator<char>(in), {}};
    // The compressed file is written while the original still exists, so the two cannot share an
    // inode; after the removal the old inode is no longer to be found in the directory.
    writeGzip(name + ".gz", content);
    remove(name);
  }
  void writeGzip(const std::string& name, std::string_view content) const {
    gzFile out = gzopen(at(name).c_str(), "wb1");
    ASSERT_NE(out, nullptr);
    if (!content.empty()) {
      EXPECT_EQ(gzwrite(out, content.data(), static_cast<unsigned>(content.size())),
                static_cast<int>(content.size()));
    }
    // Closing writes out what zlib still buffers and the gzip trailer, so only its result tells
    // that the file is complete.
    ASSERT_EQ(gzclose(out), Z_OK);
  }

 protected:
  // The parser "none" leaves each message equal to its line. The ID is also the key under which
  // the tests ask KeptFiles for this source's files.
  FileSource source() const {
    return FileSource{.ID = "src-auth",
                      .Path = at("auth.log"),
                      .Name = "auth",
                      .Parser = "none",
                      .Category = "auth",
                      .EventType = "file.line"};
  }
  // One pass from `state`, which must be the state the pass before returned. With a null `kept`
  // nothing stays open between passes, and an earlier file can only be found in the directory.
  SourceResult read(const SourceState& state, KeptFiles* kept, std::int64_t limit = 1000) const {
    SourceResult got = collectFileSource(ctx_, source(), state, limit, kMaxFileBytesPerPass,
                                         DedupKeys::Kept, {}, kept);
    EXPECT_FALSE(got.err) << (got.err ? got.err->text() : "");
    return got;
  }

  // Declared before dir_, which is initialised from it; members are built in the order of their
  // declaration.
  const test::TempDir tmp_;
  const std::string dir_ = tmp_.path();
  Context ctx_;
};

std::vector<std::string> messages(const SourceResult& got) {
  std::vector<std::string> out;
  for (const Event& e : decoded(got.events)) out.push_back(e.Message);
  return out;
}

using Steps = std::function<void(const RotationTest&)>;

// The first rotation of two: the copy compressed, the file cut in place and not written yet.
void copyTruncateCompressOnce(const RotationTest& t) {
  t.copy("auth.log", "auth.log.1");
  t.truncate("auth.log");
  // Leaves auth.log empty under its old inode, with auth.log.1.gz as the only place that still
  // holds its lines.
  t.gzip("auth.log.1");
}

struct RotationCase {
  const char* name;
  Steps rotate;  // after the first pass has read a1 and a2, and a3 and a4 were appended
  bool keep;     // the pass holds the files it read from one pass to the next
  std::vector<std::string> want;  // the second pass, newest first
};

// The first pass stops at byte 6, after "a1\na2\n". The second must find the same file again, by
// its open handle, its inode or its content, read a3 and a4 there and then the new file from its
// start. A third pass must find nothing.
TEST_F(RotationTest, ThePreviousFilesRestIsReadBeforeTheNewFileAndOnlyOnce) {
  const auto renameCreate = [](const RotationTest& t) {
    t.rename("auth.log", "auth.log.1");
    t.append("auth.log", "b1\nb2\n");
  };
  const auto copyTruncate = [](const RotationTest& t) {
    t.copy("auth.log", "auth.log.1");
    t.truncate("auth.log");
    t.append("auth.log", "b1\nb2\n");
  };
  // After the removal no name leads to a3 and a4 any more, so only a file kept open can still give
  // them.
  const auto unlinkCreate = [](const RotationTest& t) {
    t.remove("auth.log");
    t.append("auth.log", "b1\nb2\n");
  };
  // The empty file created in between ends up as auth.log.1 and the file read before as
  // auth.log.2, so the search may not stop at the first rotated name.
  const auto twoRenames = [](const RotationTest& t) {
    t.rename("auth.log", "auth.log.1");
    t.append("auth.log", "");
    t.rename("auth.log.1", "auth.log.2");
    t.rename("auth.log", "auth.log.1");
    t.append("auth.log", "b1\nb2\n");
  };
  // The second copy is taken from the file just emptied: auth.log.1 is empty, and a3 and a4 lie in
  // auth.log.2.
  const auto twoCopies = [](const RotationTest& t) {
    t.copy("auth.log", "auth.log.1");
    t.truncate("auth.log");
    t.rename("auth.log.1", "auth.log.2");
    t.copy("auth.log", "auth.log.1");
    t.truncate("auth.log");
    t.append("auth.log", "b1\nb2\n");
  };
  const auto copyTruncateCompress = [](const RotationTest& t) {
    copyTruncateCompressOnce(t);
    t.append("auth.log", "b1\nb2\n");
  };
  // The same with compression: auth.log.1.gz holds no content at all, and the lines still to be
  // read are in auth.log.2.gz.
  const auto twoCompressedCopies = [](const RotationTest& t) {
    copyTruncateCompressOnce(t);
    t.rename("auth.log.1.gz", "auth.log.2.gz");
    copyTruncateCompressOnce(t);
    t.append("auth.log", "b1\nb2\n");
  };
  // The compression removes the renamed file and its inode with it, so without an open file only
  // the decompressed content can identify it.
  const auto renameCompress = [](const RotationTest& t) {
    t.rename("auth.log", "auth.log.1");
    t.gzip("auth.log.1");
    t.append("auth.log", "b1\nb2\n");
  };
  const auto shortCompressedCopy = [](const RotationTest& t) {
    // Four bytes of content against a position of 6: the copy cannot contain all that was read,
    // though it begins with the same bytes.
    t.writeGzip("auth.log.1.gz", "a1\na");
    t.truncate("auth.log");
    t.append("auth.log", "b1\nb2\n");
  };
  const auto shortCopy = [](const RotationTest& t) {
    t.copy("auth.log", "auth.log.1");
    fs::resize_file(t.at("auth.log.1"), 4);  // "a1\na": less than was read of the file
    t.truncate("auth.log");
    t.append("auth.log", "b1\nb2\n");
  };
  const std::vector<std::string> all = {"b2", "b1", "a4", "a3"};
  // Where the earlier file cannot be identified, a3 and a4 are lost, but the new file must still
  // be read in full.
  const std::vector<std::string> newOnly = {"b2", "b1"};
  const RotationCase cases[] = {
      {"rename then create, found by inode", renameCreate, false, all},
      {"rename then create, kept open", renameCreate, true, all},
      {"copy then truncate, found by head and size", copyTruncate, false, all},
      {"copy then truncate, kept open", copyTruncate, true, all},
      {"unlink then create, kept open", unlinkCreate, true, all},
      {"unlink then create, nothing to find: the new file as before", unlinkCreate, false, newOnly},
      {"two renames, found by inode", twoRenames, false, all},
      {"two renames, kept open", twoRenames, true, all},
      {"two copies, found by head and size", twoCopies, false, all},
      {"a copy shorter than the position is not the file", shortCopy, false, newOnly},
      {"copy then truncate, the copy compressed at once", copyTruncateCompress, false, all},
      {"copy then truncate, compressed at once, kept open", copyTruncateCompress, true, all},
      {"two copies, each compressed at once", twoCompressedCopies, false, all},
      {"rename then compress at once, nothing kept: found in the copy", renameCompress, false, all},
      {"a compressed copy shorter than the position is not the file", shortCompressedCopy, false,
       newOnly},
  };
  for (const RotationCase& c : cases) {
    SCOPED_TRACE(c.name);
    emptyDir();
    // Fresh for each case, so that no file held from one case can answer for the next.
    KeptFiles kept;
    KeptFiles* keptOrNone = c.keep ? &kept : nullptr;
    append("auth.log", "a1\na2\n");
    SourceResult first = read({}, keptOrNone);
    ASSERT_EQ(messages(first), (std::vector<std::string>{"a2", "a1"}));
    append("auth.log", "a3\na4\n");
    c.rotate(*this);

    SourceResult second = read(first.state, keptOrNone);
    EXPECT_EQ(messages(second), c.want);
    EXPECT_TRUE(read(second.state, keptOrNone).events.empty()) << "read twice";
  }
}

// Four lines are unread after the first pass: a2, a3 and a4 in the renamed file and b1 in the new
// one. With a limit of 2 the second pass takes the two oldest and must leave its state in the
// renamed file; the third takes a4 there and has room for one line of the new file.
TEST_F(RotationTest, ALimitReachedInThePreviousFileGoesOnThereInTheNextPass) {
  for (const bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "kept open" : "found by inode");
    emptyDir();
    KeptFiles kept;
    KeptFiles* keptOrNone = keep ? &kept : nullptr;
    append("auth.log", "a1\n");
    SourceResult first = read({}, keptOrNone);
    append("auth.log", "a2\na3\na4\n");
    rename("auth.log", "auth.log.1");
    append("auth.log", "b1\n");

    SourceResult second = read(first.state, keptOrNone, 2);
    EXPECT_EQ(messages(second), (std::vector<std::string>{"a3", "a2"}));
    SourceResult third = read(second.state, keptOrNone, 2);
    EXPECT_EQ(messages(third), (std::vector<std::string>{"b1", "a4"}));
    EXPECT_TRUE(read(third.state, keptOrNone).events.empty()) << "read twice";
  }
}

TEST_F(RotationTest, AByteBudgetFilledInThePreviousFileGoesOnThereInTheNextPass) {
  KeptFiles kept;
  append("auth.log", "a1\n");
  SourceResult first = read({}, &kept);
  append("auth.log", "a2\na3\na4\n");
  rename("auth.log", "auth.log.1");
  append("auth.log", "b1\n");
  // Room for two of these events and not for a third, found by reading them: half an event
  // to spare, as an event read a moment later may carry a reading time a few bytes longer.
  const std::size_t one = read(first.state, nullptr, 1).events.bytes();
  const EventBounds two{.batchBytes = read(first.state, nullptr, 2).events.bytes() + one / 2};

  // Called directly because read() passes no bounds. The limit of 100 events is far off, so it is
  // the bytes that end this pass: with events of 200 bytes the budget would be 500, enough for two
  // and not for three.
  SourceResult second = collectFileSource(ctx_, source(), first.state, 100, kMaxFileBytesPerPass,
                                          DedupKeys::Kept, two, &kept);
  EXPECT_EQ(messages(second), (std::vector<std::string>{"a3", "a2"}));
  SourceResult third = read(second.state, &kept);
  EXPECT_EQ(messages(third), (std::vector<std::string>{"b1", "a4"}));
}

// Lines enough that their compressed form has a middle to damage.
std::string numberedLines(const char* prefix, int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) {
    // The product and remainder scatter the numbers, 3 giving 23757 and 4 giving 31676, so the
    // text compresses less well than a plain count would.
    out.append(prefix).append(std::to_string(i * 7919 % 100003)).push_back('\n');
  }
  return out;
}

// The lines from a3 on are lost with the damaged copy, but the pass must neither fail nor hold
// back the new file. The third pass must not come back to the copy or report it again.
TEST_F(RotationTest, ABrokenCompressedCopyIsReportedOnceAndTheNewFileReadAsBefore) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> damage;
    const char* reported;
  };
  const Case cases[] = {
      {"corrupt data",
       [](const std::string& path) {
         // Opened for both reading and writing, as output alone would empty the file. The three
         // bytes replace others in the middle, so the size stays the same.
         std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
         f.seekp(static_cast<std::streamoff>(fs::file_size(path) / 2));
         f.put('\xff').put('\x00').put('\xff');
       },
       "corrupt gzip data in "},
      {"cut off", [](const std::string& path) { fs::resize_file(path, fs::file_size(path) / 2); },
       "gzip file cut off before its end: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    emptyDir();
    append("auth.log", "a1\na2\n");
    SourceResult first = read({}, nullptr);
    append("auth.log", numberedLines("a", 3, 2000));
    copyTruncateCompressOnce(*this);
    c.damage(at("auth.log.1.gz"));
    append("auth.log", "b1\nb2\n");

    ::testing::internal::CaptureStderr();
    SourceResult second = read(first.state, nullptr);
    SourceResult third = read(second.state, nullptr);
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(messages(second), (std::vector<std::string>{"b2", "b1"}));
    EXPECT_TRUE(third.events.empty());
    EXPECT_NE(logged.find(c.reported + at("auth.log.1.gz")), std::string::npos) << logged;
    // The first line break being the last character means a single line from both passes. An empty
    // log would satisfy this too, as npos equals 0 - 1 here; the check before it rules that out.
    EXPECT_EQ(logged.find('\n'), logged.size() - 1) << "reported once: " << logged;
  }
}

// The first pass ends at offset 3, and the copy starts with the same "a1\n", so it is taken for
// the earlier file. Each later pass advances by exactly the most it may decompress. The part of
// the long line read first counts as one event, the part after it as none, and b1 is not reached
// while the copy has more to give.
TEST_F(RotationTest, ACompressedCopyIsDecompressedNoFurtherThanAPassReads) {
  // A copy whose content runs on far past the position, as a crafted file could: one line of
  // zeros three times the most a pass decompresses.
  append("auth.log", "a1\n");
  SourceResult first = read({}, nullptr);
  std::string endless = "a1\n";
  endless.append(3 * kMaxInflatedBytesPerPass, '\0');
  writeGzip("auth.log.1.gz", endless);
  truncate("auth.log");
  append("auth.log", "b1\n");

  SourceResult second = read(first.state, nullptr);
  EXPECT_EQ(second.events.size(), 1U);
  EXPECT_EQ(second.state.Offset, first.state.Offset + kMaxInflatedBytesPerPass);
  SourceResult third = read(second.state, nullptr);
  EXPECT_EQ(third.state.Offset, second.state.Offset + kMaxInflatedBytesPerPass)
      << "the next pass goes on in the copy";
  EXPECT_TRUE(third.events.empty()) << "the rest of the one line is no line of its own";
}

// Nothing is kept open, so the third pass has to find the compressed copy again from the state
// alone, go on after a3 and then take b1 from auth.log.
TEST_F(RotationTest, ALimitReachedInACompressedCopyGoesOnThereInTheNextPass) {
  append("auth.log", "a1\n");
  SourceResult first = read({}, nullptr);
  append("auth.log", "a2\na3\na4\n");
  copyTruncateCompressOnce(*this);
  append("auth.log", "b1\n");

  SourceResult second = read(first.state, nullptr, 2);
  EXPECT_EQ(messages(second), (std::vector<std::string>{"a3", "a2"}));
  SourceResult third = read(second.state, nullptr, 2);
  EXPECT_EQ(messages(third), (std::vector<std::string>{"b1", "a4"}));
  EXPECT_TRUE(read(third.state, nullptr).events.empty()) << "read twice";
}

// True once `kept` holds the file now at `path` for the source: the watcher opened it. Waits
// a few seconds at most.
bool keptOnceAppeared(const KeptFiles& kept, const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  // 500 tries with 10 ms between them, about five seconds.
  for (int i = 0; i < 500; ++i) {
    if (kept.find("src-auth", st.st_ino)) return true;
    ::usleep(10000);
  }
  return false;
}

// The state names only the file read last, so the files that came and went since are known only
// from what `kept` picked up between the passes. Their lines must come after a3 and a4 and before
// those of the current file, and an empty file among them must not break the chain.
TEST_F(RotationTest, FilesRotatedInAndOutBetweenTwoPassesAreReadInTheOrderTheyCame) {
  // Each rotation shifts the rotated files up by one (compressing them at once where asked)
  // and creates the path again with `lines`, waiting until the new file was seen.
  struct Case {
    const char* name;
    bool compress;
    std::vector<std::string> writes;  // one per rotation
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"two rotations", false, {"m1\nm2\n", "b1\nb2\n"}, {"b2", "b1", "m2", "m1", "a4", "a3"}},
      {"two rotations, compressed at once",
       true,
       {"m1\nm2\n", "b1\nb2\n"},
       {"b2", "b1", "m2", "m1", "a4", "a3"}},
      {"three rotations, one file empty", false, {"m1\n", "", "b1\n"}, {"b1", "m1", "a4", "a3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    emptyDir();
    KeptFiles kept;
    append("auth.log", "a1\na2\n");
    SourceResult first = read({}, &kept);
    append("auth.log", "a3\na4\n");
    for (std::size_t i = 0; i < c.writes.size(); ++i) {
      // From the highest number down, so that no rename overwrites a file still to be moved. In
      // the third rotation auth.log.1 and auth.log.2 exist: 2 moves to 3, then 1 to 2, and
      // auth.log.1 is free.
      for (std::size_t n = i; n >= 1; --n) {
        const std::string from = "auth.log." + std::to_string(n) + (c.compress ? ".gz" : "");
        rename(from, "auth.log." + std::to_string(n + 1) + (c.compress ? ".gz" : ""));
      }
      rename("auth.log", "auth.log.1");
      if (c.compress) gzip("auth.log.1");
      append("auth.log", c.writes[i]);
      // Without this wait the next rotation could move or compress the file before it was opened,
      // and the result would depend on timing.
      ASSERT_TRUE(keptOnceAppeared(kept, at("auth.log")));
    }

    SourceResult second = read(first.state, &kept);
    EXPECT_EQ(messages(second), c.want);
    EXPECT_TRUE(read(second.state, &kept).events.empty()) << "read twice";
  }
}

// Standard error into a file while it lives, which can be read meanwhile: what another
// thread logs is waited for there.
class StderrToFile {
 public:
  // Keeps a duplicate of the old standard error before descriptor 2 is pointed at the file. The
  // descriptor opened here can be closed at once, since 2 then refers to the same open file.
  explicit StderrToFile(std::string path) : path_(std::move(path)), saved_(::dup(2)) {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrToFile() {
    ::dup2(saved_, 2);
    ::close(saved_);
  }
  // A copied object would restore and close the same saved descriptor a second time.
  StderrToFile(const StderrToFile&) = delete;
  StderrToFile& operator=(const StderrToFile&) = delete;
  // Opens the file anew each time and reads it from the start, so it returns all that has been
  // logged up to now.
  std::string text() const {
    std::ifstream in(path_);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Waits a few seconds at most for `text` to be logged.
  bool waitFor(const std::string& text) const {
    for (int i = 0; i < 500; ++i) {
      // this-> is needed because the parameter hides the method of the same name.
      if (this->text().find(text) != std::string::npos) return true;
      ::usleep(10000);
    }
    return false;
  }

 private:
  std::string path_;
  int saved_;
};

// PREFIX and the number.
std::string named(const char* prefix, int n) {
  std::string out = prefix;
  out += std::to_string(n);
  return out;
}

// With 8 places the file of a1 takes one and m1 to m7 the other seven. m8 is refused and its line
// lost; m9 is the file at the path when the second pass runs, so that pass must return m9 and then
// m7 down to m1.
TEST_F(RotationTest, MoreFilesAtThePathThanASourceHoldsAreReportedOnceAndTheHeldOnesRead) {
  KeptFiles kept;
  append("auth.log", "a1\n");
  SourceResult first = read({}, &kept);
  const StderrToFile logged(at("stderr"));
  std::vector<std::string> want;
  // The file read last holds one place: the rest go to the files that come after it, and
  // the one after those is refused. Each is renamed away, as a rotation that keeps them.
  const auto count = static_cast<int>(kMaxKeptFiles);
  for (int i = 1; i <= count + 1; ++i) {
    rename("auth.log", named("auth.log.", i));
    append("auth.log", named("m", i) + "\n");
    if (i < count) {
      ASSERT_TRUE(keptOnceAppeared(kept, at("auth.log")));
      // Inserted at the front because a pass lists its events newest first.
      want.insert(want.begin(), named("m", i));
    } else if (i == count) {
      // The text spells out the number, so it has to follow kMaxKeptFiles if that changes. The
      // wait also makes sure that m8 was refused before it is renamed away.
      ASSERT_TRUE(logged.waitFor("more than 8 files appeared")) << logged.text();
    }
  }
  want.insert(want.begin(), named("m", count + 1));  // the current file

  SourceResult second = read(first.state, &kept);
  EXPECT_EQ(messages(second), want) << "m" << count << " is lost";
  const std::string text = logged.text();
  // First and last occurrence being the same means exactly one, as the wait in the loop has
  // already shown that there is one.
  EXPECT_EQ(text.find("more than 8"), text.rfind("more than 8")) << "reported once: " << text;
}

// Six lines are unread in three files: a2 and a3, then m1 to m3, then b1. With a limit of 3 the
// second pass ends inside the middle file, so its state must name that file and the position after
// m1 for the next pass to go on with m2.
TEST_F(RotationTest, ALimitReachedInAFileBetweenTwoRotationsGoesOnThere) {
  KeptFiles kept;
  append("auth.log", "a1\n");
  SourceResult first = read({}, &kept);
  append("auth.log", "a2\na3\n");
  rename("auth.log", "auth.log.1");
  append("auth.log", "m1\nm2\nm3\n");
  ASSERT_TRUE(keptOnceAppeared(kept, at("auth.log")));
  // With the rotated names removed, the first two files can be read only through the handles in
  // `kept`.
  remove("auth.log.1");
  rename("auth.log", "auth.log.1");
  append("auth.log", "b1\n");
  ASSERT_TRUE(keptOnceAppeared(kept, at("auth.log")));
  remove("auth.log.1");

  const std::vector<std::vector<std::string>> passes = {{"m1", "a3", "a2"}, {"b1", "m3", "m2"}, {}};
  SourceState state = first.state;
  for (const auto& want : passes) {
    SourceResult got = read(state, &kept, 3);
    EXPECT_EQ(messages(got), want);
    state = got.state;
  }
}

TEST_F(RotationTest, ACopyReadEarlierIsNotReadAgainWhenTheFileIsLaterRenamedAway) {
  // copytruncate first, then rotation by rename: the copy kept from the first rotation lies
  // beside the file in what is kept, but it never was at the path after it.
  KeptFiles kept;
  append("auth.log", "a1\n");
  SourceResult first = read({}, &kept);
  append("auth.log", "a2\n");
  copy("auth.log", "auth.log.1");
  truncate("auth.log");
  append("auth.log", "b1\n");
  SourceResult second = read(first.state, &kept);
  EXPECT_EQ(messages(second), (std::vector<std::string>{"b1", "a2"}));
  append("auth.log", "b2\n");
  // The copy stays at auth.log.1 while the file itself moves to auth.log.2. The third pass must go
  // on in the file, where b2 is unread, and return neither a1 nor a2 from the copy.
  rename("auth.log", "auth.log.2");
  append("auth.log", "c1\n");
  SourceResult third = read(second.state, &kept);
  EXPECT_EQ(messages(third), (std::vector<std::string>{"c1", "b2"}));
}

// While the path is empty the pass goes on in the file it holds and leaves the inode in the state
// unchanged. That lets the next pass read a3, written to the old file afterwards, before it turns
// to the new one.
TEST_F(RotationTest, APathThatNamesNoFileKeepsReadingTheKeptFile) {
  KeptFiles kept;
  append("auth.log", "a1\n");
  SourceResult first = read({}, &kept);
  append("auth.log", "a2\n");
  rename("auth.log", "auth.log.1");

  SourceResult missing = read(first.state, &kept);
  EXPECT_EQ(messages(missing), (std::vector<std::string>{"a2"}));
  EXPECT_EQ(missing.state.Inode, first.state.Inode);
  append("auth.log.1", "a3\n");  // the writer has not reopened its file yet
  append("auth.log", "b1\n");
  // From here on a3 can be reached only through the kept file.
  remove("auth.log.1");
  SourceResult created = read(missing.state, &kept);
  EXPECT_EQ(messages(created), (std::vector<std::string>{"b1", "a3"}));
}

TEST_F(RotationTest, WithoutAKeptFileAMissingPathStartsAfreshAsBefore) {
  append("auth.log", "a1\n");
  SourceResult first = read({}, nullptr);
  rename("auth.log", "auth.log.1");
  SourceResult missing = read(first.state, nullptr);
  EXPECT_TRUE(missing.events.empty());
  // The state goes back to that of a source never read, so the old position cannot be applied to
  // whatever file appears at the path next.
  EXPECT_EQ(missing.state, (SourceState{.Cursor = "", .Offset = 0, .Inode = 0}));
}

// Roots limits what the source may read, and a rotated neighbour lies outside it whether renamed
// or compressed. a2 is therefore left out, without an error, and the pass reads only the new file.
TEST_F(RotationTest, APreviousFileOutsideAServerNamedSourcesRootsIsNotRead) {
  const std::pair<const char*, Steps> rotations[] = {
      {"renamed", [](const RotationTest& t) { t.rename("auth.log", "auth.log.1"); }},
      {"copied and compressed", copyTruncateCompressOnce},
  };
  for (const auto& [name, rotate] : rotations) {
    SCOPED_TRACE(name);
    emptyDir();
    FileSource named = source();
    named.Roots = std::vector<std::string>{at("auth.log")};  // the one file, not its directory
    append("auth.log", "a1\n");
    SourceResult first = collectFileSource(ctx_, named, {}, 100, kMaxFileBytesPerPass);
    append("auth.log", "a2\n");
    rotate(*this);
    append("auth.log", "b1\n");
    SourceResult second = collectFileSource(ctx_, named, first.state, 100, kMaxFileBytesPerPass);
    ASSERT_FALSE(second.err) << (second.err ? second.err->text() : "");
    EXPECT_EQ(messages(second), (std::vector<std::string>{"b1"}));
  }
}

TEST_F(RotationTest, KeptFilesOfSourcesNoLongerFollowedAreClosed) {
  KeptFiles kept;
  append("auth.log", "a1\n");
  SourceResult first = read({}, &kept);
  ASSERT_TRUE(kept.find("src-auth", first.state.Inode));
  // The list names the sources still followed; src-auth is not among them, so its file must be
  // gone from `kept` afterwards.
  kept.keepOnly({"src-other"});
  EXPECT_FALSE(kept.find("src-auth", first.state.Inode));
}

}  // namespace
}  // namespace quillmere::logs
