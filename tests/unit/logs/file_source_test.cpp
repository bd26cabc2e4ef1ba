#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "logs/internal.h"

namespace quillmere::logs {
namespace {

namespace fs = std::filesystem;

class FileSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "file-source-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/auth.log";
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write(const std::string& content, std::ios::openmode mode = std::ios::trunc) {
    std::ofstream out(path_, std::ios::binary | mode);
    out << content;
    ASSERT_TRUE(out.good());
  }
  void append(const std::string& content) { write(content, std::ios::app); }

  std::uint64_t inode() const {
    struct stat st {};
    EXPECT_EQ(::stat(path_.c_str(), &st), 0);
    return fileInode(st);
  }
  std::int64_t size() const { return static_cast<std::int64_t>(fs::file_size(path_)); }

  fileSource source(std::string parser = "none") const {
    return fileSource{.ID = "src-file",
                      .Path = path_,
                      .Name = "auth",
                      .Parser = std::move(parser),
                      .Category = "auth",
                      .EventType = "file.line"};
  }

  // Reads with `state` and expects success.
  sourceResult read(const SourceState& state, std::int64_t limit = 100000) const {
    sourceResult got = collectFileSource(source(), state, limit);
    EXPECT_FALSE(got.err) << got.err->text();
    return got;
  }

  std::string dir_;
  std::string path_;
};

// `count` lines of exactly 100 bytes each, numbered from 0.
std::string hundredByteLines(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    std::string line = "line " + std::to_string(i) + " ";
    line.resize(99, 'x');
    out += line + "\n";
  }
  return out;
}

std::vector<std::string> raws(const sourceResult& got) {
  std::vector<std::string> out;
  for (const Event& e : got.events) out.push_back(e.Raw);
  return out;
}

TEST_F(FileSourceTest, FirstReadStartsAtTheWindowOfALargeFileAndAtTheStartOfASmallOne) {
  struct Case {
    int lines;
    std::int64_t firstOffset;  // where the oldest delivered line starts
  };
  // 31458 lines are 3145800 bytes: the window starts at 2097224, inside a line, so the first
  // whole line starts at 2097300. 5120 lines are 512000 bytes (500 KiB): read from 0.
  for (const Case& c : {Case{31458, 2097300}, Case{5120, 0}}) {
    SCOPED_TRACE(c.lines);
    write(hundredByteLines(c.lines));
    sourceResult got = read({});
    const std::int64_t expected = (size() - c.firstOffset) / 100;
    ASSERT_EQ(static_cast<std::int64_t>(got.events.size()), expected);
    EXPECT_EQ(got.events.back().Fields.at("file_offset"), std::to_string(c.firstOffset));
    EXPECT_EQ(got.events.back().Raw.substr(0, 5), "line ");
    const std::string newest = "line " + std::to_string(c.lines - 1) + " ";
    EXPECT_EQ(got.events.front().Raw.substr(0, newest.size()), newest);
    EXPECT_EQ(got.state.Offset, size());
    EXPECT_EQ(got.state.Inode, inode());
  }
}

TEST_F(FileSourceTest, EventOfALineCarriesSourceAndPosition) {
  std::string first(4095, 'a');
  write(first + "\n" + "Jan  2 03:04:05 web1  sshd[12]:  Accepted\tkey\r\n");
  sourceResult got = read({.Cursor = "", .Offset = 0, .Inode = inode()});
  ASSERT_EQ(got.events.size(), 2U);
  const Event& e = got.events.front();
  EXPECT_EQ(e.SourceKind, "file");
  EXPECT_EQ(e.SourceName, "auth");
  EXPECT_EQ(e.Category, "auth");
  EXPECT_EQ(e.EventType, "file.line");
  EXPECT_EQ(e.Raw, "Jan  2 03:04:05 web1  sshd[12]:  Accepted\tkey");
  EXPECT_EQ(e.Message, "Jan 2 03:04:05 web1 sshd[12]: Accepted key");
  EXPECT_FALSE(e.Timestamp.empty());
  EXPECT_EQ(e.Fields, (FieldMap{{"file_inode", std::to_string(inode())},
                                {"file_offset", "4096"},
                                {"file_path", path_}}));
  EXPECT_EQ(got.events.back().Raw, first);
}

TEST_F(FileSourceTest, ParserRunsOnEachLine) {
  write("Jan  2 03:04:05 web1 sshd[12]: Accepted publickey for alice from 192.0.2.7 port 22\n");
  sourceResult got = collectFileSource(source("syslog"), {}, 10);
  ASSERT_FALSE(got.err);
  ASSERT_EQ(got.events.size(), 1U);
  EXPECT_EQ(got.events[0].Hostname, "web1");
  EXPECT_EQ(got.events[0].Fields.at("file_offset"), "0");
}

TEST_F(FileSourceTest, StartPositionFollowsRotationAndTruncation) {
  struct Case {
    const char* name;
    std::int64_t storedOffset;
    std::int64_t inodeDelta;  // stored inode relative to the file's; -1: stored inode 0
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"resume after consumed lines", 4, 0, {"three", "two"}},
      {"rotation: another inode", 8, 1, {"three", "two", "one"}},
      {"truncation: offset beyond the end", 1000, 0, {"three", "two", "one"}},
      {"negative offset", -5, 0, {"three", "two", "one"}},
      {"unknown inode, stored offset", 4, -1, {"three", "two"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write("one\ntwo\nthree\n");
    SourceState state{.Cursor = "kept",
                      .Offset = c.storedOffset,
                      .Inode = c.inodeDelta < 0 ? 0 : inode() + c.inodeDelta};
    sourceResult got = read(state);
    EXPECT_EQ(raws(got), c.expected);
    EXPECT_EQ(got.state, (SourceState{.Cursor = "kept", .Offset = 14, .Inode = inode()}));
  }
}

TEST_F(FileSourceTest, LineEndsAndEmptyLines) {
  write("a\r\n\r\n");
  sourceResult got = read({});
  ASSERT_EQ(got.events.size(), 1U);
  EXPECT_EQ(got.events[0].Raw, "a");
  EXPECT_EQ(got.events[0].Message, "a");
  EXPECT_EQ(got.state.Offset, 5);
}

TEST_F(FileSourceTest, LimitDeliversTheOldestNewLinesAndResumesAfterThem) {
  write("l1\nl2\nl3\nl4\nl5\n");
  sourceResult got = read({}, 2);
  EXPECT_EQ(raws(got), (std::vector<std::string>{"l2", "l1"}));
  EXPECT_EQ(got.state.Offset, 6);
  got = read(got.state, 2);
  EXPECT_EQ(raws(got), (std::vector<std::string>{"l4", "l3"}));
}

TEST_F(FileSourceTest, LimitBelowOneReadsNothing) {
  write("l1\n");
  SourceState state{.Cursor = "c", .Offset = 0, .Inode = 3};
  for (std::int64_t limit : {0, -1}) {
    sourceResult got = collectFileSource(source(), state, limit);
    EXPECT_TRUE(got.events.empty());
    EXPECT_EQ(got.state, state);
    EXPECT_FALSE(got.err);
  }
}

TEST_F(FileSourceTest, MissingFileResetsThePosition) {
  sourceResult got = read({.Cursor = "c", .Offset = 5000, .Inode = 9});
  EXPECT_TRUE(got.events.empty());
  EXPECT_EQ(got.state, (SourceState{.Cursor = "c", .Offset = 0, .Inode = 0}));
}

TEST_F(FileSourceTest, LastLineWithoutNewlineIsDeliveredOnceAndItsRestNotAgain) {
  write("one\ntwo");
  sourceResult got = read({});
  EXPECT_EQ(raws(got), (std::vector<std::string>{"two", "one"}));
  EXPECT_EQ(got.state.Offset, 7);

  got = read(got.state);  // nothing new yet
  EXPECT_TRUE(got.events.empty());
  EXPECT_EQ(got.state.Offset, 7);

  append(" continued\nthree\n");
  got = read(got.state);
  EXPECT_EQ(raws(got), (std::vector<std::string>{"three"}));
  EXPECT_EQ(got.state.Offset, size());
  EXPECT_EQ(got.events[0].Fields.at("file_offset"), "18");
}

TEST_F(FileSourceTest, OverlongLineIsCutAndItsRestSkipped) {
  const std::string longLine(kMaxLineBytes + 5000, 'x');
  write(longLine + "\nnext\n");
  sourceResult got = read({.Cursor = "", .Offset = 0, .Inode = inode()});
  ASSERT_EQ(got.events.size(), 2U);
  EXPECT_EQ(got.events[0].Raw, "next");
  EXPECT_EQ(got.events[0].Fields.at("file_offset"), std::to_string(longLine.size() + 1));
  EXPECT_EQ(got.events[1].Raw.size(), kMaxLineBytes);
  EXPECT_EQ(got.state.Offset, size());
}

TEST_F(FileSourceTest, FileGrowingWithoutNewlineDoesNotAccumulate) {
  write(std::string(3 * kMaxLineBytes, 'y'));
  sourceResult got = read({.Cursor = "", .Offset = 0, .Inode = inode()});
  ASSERT_EQ(got.events.size(), 1U);
  EXPECT_EQ(got.events[0].Raw.size(), kMaxLineBytes);
  EXPECT_EQ(got.state.Offset, size());

  append(std::string(1000, 'y') + "\nok\n");
  got = read(got.state);
  EXPECT_EQ(raws(got), (std::vector<std::string>{"ok"}));
}

TEST_F(FileSourceTest, ReadErrorKeepsTheErrorAndThePosition) {
  fileSource dirSource = source();
  dirSource.Path = dir_;
  sourceResult got = collectFileSource(dirSource, {.Cursor = "c", .Offset = 0, .Inode = 0}, 10);
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err->text(), "read " + dir_ + ": Is a directory");
  EXPECT_TRUE(got.events.empty());
  EXPECT_EQ(got.state.Cursor, "c");
}

TEST_F(FileSourceTest, FifoAtThePathFailsInsteadOfBlocking) {
  ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  sourceResult got = collectFileSource(source(), {}, 10);
  EXPECT_TRUE(got.events.empty());
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err->text(), "seek " + path_ + ": Illegal seek");
}

}  // namespace
}  // namespace quillmere::logs
