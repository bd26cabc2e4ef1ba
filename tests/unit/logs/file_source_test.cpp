/*
 * Runs collectFileSource on real files and checks what a pass hands back: the events and the
 * SourceState from which the next pass goes on. A test writes a file, reads it with a chosen or
 * previously returned state, and often changes the file in between to play growth, rotation or
 * truncation. Events come newest first, so front() is the last line delivered and back() the
 * oldest, and many checks depend on that order. A second fixture puts a directory tree with
 * symbolic links around the file, to check which paths a source limited to roots may read.
 */
#include "logs/file/file_source.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/context.h"
#include "common/strings.h"
#include "decoded_events.h"
#include "logs/collect/source_result.h"
#include "logs/collect/sources.h"
#include "logs/event.h"
#include "logs/shared/text.h"
#include "logs/store.h"

namespace quillmere::logs {
namespace {

namespace fs = std::filesystem;

// Gives a test its own temporary directory and the path of a log file in it. The file does not
// exist until write() is called, which MissingFileResetsThePosition relies on.
class FileSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "file-source-XXXXXX").string();
    // mkdtemp replaces the X's in the buffer it is given, so it needs the writable data(), and
    // dir_ can be set only afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/auth.log";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Replaces the content by default, but cuts an existing file in place instead of creating a new
  // one, so the inode stays the same; the tests of in-place truncation need that. The stream
  // closes on return, so a read that follows sees the content.
  void write(const std::string& content, std::ios::openmode mode = std::ios::trunc) {
    std::ofstream out(path_, std::ios::binary | mode);
    out << content;
    ASSERT_TRUE(out.good());
  }
  void append(const std::string& content) { write(content, std::ios::app); }

  // Needs the file to exist, so write() has to come first.
  std::uint64_t inode() const {
    struct stat st {};
    EXPECT_EQ(::stat(path_.c_str(), &st), 0);
    return fileInode(st);
  }
  std::int64_t size() const { return static_cast<std::int64_t>(fs::file_size(path_)); }

  // Roots is left unset, which means an unrestricted source; readAt() sets it where a test needs
  // roots.
  FileSource source(std::string parser = "none") const {
    return FileSource{.ID = "src-file",
                      .Path = path_,
                      .Name = "auth",
                      .Parser = std::move(parser),
                      .Category = "auth",
                      .EventType = "file.line"};
  }

  // Reads with `state` and expects success.
  SourceResult read(const SourceState& state, std::int64_t limit = 100000) const {
    SourceResult got = collectFileSource(ctx_, source(), state, limit, kMaxFileBytesPerPass);
    // The text after << is evaluated only when the check fails, so an empty err is not
    // dereferenced.
    EXPECT_FALSE(got.err) << got.err->text();
    return got;
  }

  std::string dir_;
  std::string path_;
  // Cancelling it affects only the test that does so, because gtest builds a new fixture object
  // for each test.
  Context ctx_;
};

// `count` lines of exactly 100 bytes each, numbered from 0.
std::string hundredByteLines(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    std::string line = "line " + std::to_string(i) + " ";
    // Padding to 99 bytes plus the newline makes 100, so line n starts at offset n * 100 and
    // expected offsets can be calculated.
    line.resize(99, 'x');
    out += line + "\n";
  }
  return out;
}

// Keeps the order of the batch, newest line first, so expected lists read backwards: a file
// "one\ntwo\n" gives {"two", "one"}.
std::vector<std::string> raws(const SourceResult& got) {
  std::vector<std::string> out;
  for (const Event& e : decoded(got.events)) out.push_back(e.Raw);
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
    SourceResult got = read({});
    // For the large file (3145800 - 2097300) / 100 = 10485 events; for the small one all 5120
    // lines.
    const std::int64_t expected = (size() - c.firstOffset) / 100;
    ASSERT_EQ(static_cast<std::int64_t>(got.events.size()), expected);
    EXPECT_EQ(decoded(got.events).back().Fields.at("file_offset"), std::to_string(c.firstOffset));
    EXPECT_EQ(decoded(got.events).back().Raw.substr(0, 5), "line ");
    const std::string newest = "line " + std::to_string(c.lines - 1) + " ";
    EXPECT_EQ(decoded(got.events).front().Raw.substr(0, newest.size()), newest);
    EXPECT_EQ(got.state.Offset, size());
    EXPECT_EQ(got.state.Inode, inode());
  }
}

TEST_F(FileSourceTest, EventOfALineCarriesSourceAndPosition) {
  // 4095 bytes and the newline make 4096, the file_offset expected for the second line.
  std::string first(4095, 'a');
  write(first + "\n" + "Jan  2 03:04:05 web1  sshd[12]:  Accepted\tkey\r\n");
  SourceResult got = read({.Cursor = "", .Offset = 0, .Inode = inode()});
  ASSERT_EQ(got.events.size(), 2U);
  const Event e = decoded(got.events).front();
  EXPECT_EQ(e.SourceKind, "file");
  EXPECT_EQ(e.SourceName, "auth");
  EXPECT_EQ(e.Category, "auth");
  EXPECT_EQ(e.EventType, "file.line");
  // Raw loses only the line end "\r\n" and keeps the tab and the double spaces; Message has each
  // run of whitespace reduced to one space.
  EXPECT_EQ(e.Raw, "Jan  2 03:04:05 web1  sshd[12]:  Accepted\tkey");
  EXPECT_EQ(e.Message, "Jan 2 03:04:05 web1 sshd[12]: Accepted key");
  EXPECT_FALSE(e.Timestamp.empty());
  // Compared as a whole map, so an unexpected extra field, such as "truncated" on a line that was
  // not cut, fails here too.
  EXPECT_EQ(e.Fields, (FieldMap{{"file_inode", std::to_string(inode())},
                                {"file_offset", "4096"},
                                {"file_path", path_}}));
  EXPECT_EQ(decoded(got.events).back().Raw, first);
}

TEST_F(FileSourceTest, ParserRunsOnEachLine) {
  write("Jan  2 03:04:05 web1 sshd[12]: Accepted publickey for alice from 192.0.2.7 port 22\n");
  // The parser fills in the hostname from the line, and the position fields are still added to the
  // parsed event.
  SourceResult got = collectFileSource(ctx_, source("syslog"), {}, 10, kMaxFileBytesPerPass);
  ASSERT_FALSE(got.err);
  ASSERT_EQ(got.events.size(), 1U);
  EXPECT_EQ(decoded(got.events)[0].Hostname, "web1");
  EXPECT_EQ(decoded(got.events)[0].Fields.at("file_offset"), "0");
}

TEST_F(FileSourceTest, StartPositionFollowsRotationAndTruncation) {
  struct Case {
    const char* name;
    std::int64_t storedOffset;
    std::int64_t inodeDelta;  // stored inode relative to the file's; -1: stored inode 0
    std::vector<std::string> expected;
  };
  // The lines start at 0, 4 and 8 and the file ends at 14. A stored offset of 4 therefore resumes
  // at "two", while another inode, an offset past 14 or a negative one discards the stored
  // position and reads from 0.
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
    // Inode 0 stands for a state that does not know its file: the offset is then used as it is. A
    // delta of 1 gives an inode that cannot match the file's.
    SourceState state{.Cursor = "kept",
                      .Offset = c.storedOffset,
                      .Inode = c.inodeDelta < 0 ? 0 : inode() + c.inodeDelta};
    SourceResult got = read(state);
    EXPECT_EQ(raws(got), c.expected);
    // Whatever the starting point, the pass ends at 14 with the file's real inode and leaves the
    // cursor alone. The head covers the whole file here because the file is shorter than
    // kHeadPrintBytes.
    EXPECT_EQ(got.state, (SourceState{.Cursor = "kept",
                                      .Offset = 14,
                                      .Inode = inode(),
                                      .HeadBytes = 14,
                                      .HeadSHA256 = sha256Hex("one\ntwo\nthree\n")}));
  }
}

TEST_F(FileSourceTest, LineEndsAndEmptyLines) {
  // The second line is empty once its "\r\n" is removed: it gives no event, but its bytes are
  // consumed, so the offset reaches 5 and not 3.
  write("a\r\n\r\n");
  SourceResult got = read({});
  ASSERT_EQ(got.events.size(), 1U);
  EXPECT_EQ(decoded(got.events)[0].Raw, "a");
  EXPECT_EQ(decoded(got.events)[0].Message, "a");
  EXPECT_EQ(got.state.Offset, 5);
}

TEST_F(FileSourceTest, LimitDeliversTheOldestNewLinesAndResumesAfterThem) {
  write("l1\nl2\nl3\nl4\nl5\n");
  // The limit counts from the old end, so nothing is passed over: two lines of 3 bytes leave the
  // offset at 6, where the next pass finds "l3". Taking the newest two instead would lose the
  // lines before them.
  SourceResult got = read({}, 2);
  EXPECT_EQ(raws(got), (std::vector<std::string>{"l2", "l1"}));
  EXPECT_EQ(got.state.Offset, 6);
  got = read(got.state, 2);
  EXPECT_EQ(raws(got), (std::vector<std::string>{"l4", "l3"}));
}

TEST_F(FileSourceTest, LimitBelowOneReadsNothing) {
  write("l1\n");
  // The stored inode 3 has to come back as well: a pass without room for an event does not even
  // refresh the state.
  SourceState state{.Cursor = "c", .Offset = 0, .Inode = 3};
  for (std::int64_t limit : {0, -1}) {
    SourceResult got = collectFileSource(ctx_, source(), state, limit, kMaxFileBytesPerPass);
    EXPECT_TRUE(got.events.empty());
    EXPECT_EQ(got.state, state);
    EXPECT_FALSE(got.err);
  }
}

TEST_F(FileSourceTest, MissingFileResetsThePosition) {
  // No file was written. That is no error, since read() expects success, but offset and inode go
  // back to 0, so a file that appears later is not read from an old position. The cursor stays.
  SourceResult got = read({.Cursor = "c", .Offset = 5000, .Inode = 9});
  EXPECT_TRUE(got.events.empty());
  EXPECT_EQ(got.state, (SourceState{.Cursor = "c", .Offset = 0, .Inode = 0}));
}

TEST_F(FileSourceTest, LastLineWithoutNewlineIsDeliveredOnceAndItsRestNotAgain) {
  write("one\ntwo");
  SourceResult got = read({});
  // "two" is sent although its newline has not arrived, and the offset moves to 7, in the middle
  // of what may still become a longer line.
  EXPECT_EQ(raws(got), (std::vector<std::string>{"two", "one"}));
  EXPECT_EQ(got.state.Offset, 7);

  got = read(got.state);  // nothing new yet
  EXPECT_TRUE(got.events.empty());
  EXPECT_EQ(got.state.Offset, 7);

  // What is appended first belongs to the line already sent, so it is skipped up to its newline: "
  // continued\n" is 11 bytes, and 7 + 11 = 18 is where "three" starts.
  append(" continued\nthree\n");
  got = read(got.state);
  EXPECT_EQ(raws(got), (std::vector<std::string>{"three"}));
  EXPECT_EQ(got.state.Offset, size());
  EXPECT_EQ(decoded(got.events)[0].Fields.at("file_offset"), "18");
}

TEST_F(FileSourceTest, OverlongLineIsCutAndItsRestSkipped) {
  const std::string longLine(kDefaultMaxEventBytes + 5000, 'x');
  write(longLine + "\nnext\n");
  SourceResult got = read({.Cursor = "", .Offset = 0, .Inode = inode()});
  ASSERT_EQ(got.events.size(), 2U);
  EXPECT_EQ(decoded(got.events)[0].Raw, "next");
  // The position counts the line's full length and its newline, not the part that was kept.
  EXPECT_EQ(decoded(got.events)[0].Fields.at("file_offset"), std::to_string(longLine.size() + 1));
  EXPECT_EQ(decoded(got.events)[1].Raw.size(), kDefaultMaxEventBytes);
  // "truncated" holds the length before the cut, and only an event that was cut has the field.
  EXPECT_EQ(decoded(got.events)[1].Fields.at("truncated"), std::to_string(longLine.size()));
  EXPECT_EQ(decoded(got.events)[0].Fields.count("truncated"), 0U);
  EXPECT_EQ(got.state.Offset, size());
}

TEST_F(FileSourceTest, FileGrowingWithoutNewlineDoesNotAccumulate) {
  write(std::string(3 * kDefaultMaxEventBytes, 'y'));
  SourceResult got = read({.Cursor = "", .Offset = 0, .Inode = inode()});
  // Three times the bound without a newline still makes one event, not three: the bytes beyond the
  // bound are counted and dropped, and the position moves past them.
  ASSERT_EQ(got.events.size(), 1U);
  EXPECT_EQ(decoded(got.events)[0].Raw.size(), kDefaultMaxEventBytes);
  EXPECT_EQ(decoded(got.events)[0].Fields.at("truncated"),
            std::to_string(3 * kDefaultMaxEventBytes));
  EXPECT_EQ(got.state.Offset, size());

  // These 1000 bytes still belong to the line that was cut, so they are skipped with its newline
  // and only "ok" is new.
  append(std::string(1000, 'y') + "\nok\n");
  got = read(got.state);
  EXPECT_EQ(raws(got), (std::vector<std::string>{"ok"}));
}

TEST_F(FileSourceTest, OnlyARegularFileIsReadAndAnythingElseKeepsThePosition) {
  // /dev/zero never ends and has no newline, a FIFO would block, a directory cannot be read
  // as lines: each is refused on the opened descriptor, before anything is read.
  ASSERT_EQ(::mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
  fs::create_directory(dir_ + "/sub");
  // A link to a device shows that the check looks at what the link leads to, not at the link
  // itself.
  fs::create_symlink("/dev/zero", dir_ + "/zero-link");
  const SourceState state{.Cursor = "c", .Offset = 7, .Inode = 3};
  for (const std::string& path : {std::string("/dev/zero"), std::string("/dev/null"),
                                  dir_ + "/fifo", dir_ + "/sub", dir_ + "/zero-link"}) {
    SCOPED_TRACE(path);
    FileSource s = source();
    s.Path = path;
    SourceResult got = collectFileSource(ctx_, s, state, 2, kMaxFileBytesPerPass);
    EXPECT_TRUE(got.events.empty());
    ASSERT_TRUE(got.err);
    EXPECT_EQ(got.err->text(), "not a regular file");
    // Unlike a missing file, which resets offset and inode, a refused one leaves the state exactly
    // as it was.
    EXPECT_EQ(got.state, state);
  }
}

// A tree with a root directory and files inside and outside it, as a server-named source
// meets them.
class FileRootsTest : public FileSourceTest {
 protected:
  void SetUp() override {
    // Has to run first, because it sets dir_, on which the paths below are built.
    FileSourceTest::SetUp();
    root_ = dir_ + "/log";
    fs::create_directories(root_ + "/sub");
    // Shares the leading characters "log" with the root, so a plain string prefix test would
    // wrongly take it for a part of the root.
    fs::create_directories(dir_ + "/logx");
    writeAt(root_ + "/app.log", "inside\n");
    writeAt(dir_ + "/logx/app.log", "sibling\n");
    writeAt(dir_ + "/secret", "secret\n");
    // A relative target is resolved from the directory that holds the link, so this one leads from
    // the root to dir_ + "/secret".
    fs::create_symlink("../secret", root_ + "/out-link");
    fs::create_symlink("app.log", root_ + "/in-link");
    fs::create_symlink("log", dir_ + "/root-link");
  }
  static void writeAt(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
  }
  // No value for roots means a local source without restriction, while an empty list allows
  // nothing. Unlike read(), this does not expect success, so a test can look at the error of a
  // refusal.
  SourceResult readAt(const std::string& path, std::optional<std::vector<std::string>> roots,
                      const SourceState& state = {}) {
    FileSource s = source();
    s.Path = path;
    s.Roots = std::move(roots);
    return collectFileSource(ctx_, s, state, 10, kMaxFileBytesPerPass);
  }
  std::string root_;
};

TEST_F(FileRootsTest, ServerNamedFileIsReadOnlyWhenItResolvesIntoARoot) {
  struct Case {
    const char* name;
    std::string path;
    std::vector<std::string> roots;
    std::string line;  // the line read; empty: refused
  };
  // Path and roots are both compared by where they lead, after links and dot-dots are resolved, so
  // either may be spelled through a link. Being inside one of several roots is enough, and a root
  // that does not exist admits nothing.
  const std::vector<Case> cases = {
      {"a file in the root", root_ + "/app.log", {root_}, "inside"},
      {"dot-dot out of the root", root_ + "/../secret", {root_}, ""},
      {"dot-dot that stays inside", root_ + "/sub/../app.log", {root_}, "inside"},
      {"dot and double slashes", root_ + "/./sub//..//app.log", {root_}, "inside"},
      {"a link inside that points out", root_ + "/out-link", {root_}, ""},
      {"a link inside that points inside", root_ + "/in-link", {root_}, "inside"},
      {"the path through a link to the root", dir_ + "/root-link/app.log", {root_}, "inside"},
      {"the root named through a link", root_ + "/app.log", {dir_ + "/root-link"}, "inside"},
      {"the root with a trailing slash", root_ + "/app.log", {root_ + "/"}, "inside"},
      {"a sibling that shares the root's name as a prefix", dir_ + "/logx/app.log", {root_}, ""},
      {"the second root", dir_ + "/secret", {root_, dir_}, "secret"},
      {"a root that does not exist", root_ + "/app.log", {dir_ + "/nowhere"}, ""},
      {"no roots at all", root_ + "/app.log", {}, ""},
      {"the file system root", dir_ + "/secret", {"/"}, "secret"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Inode 5 is not the file's, so an accepted file is read from its start; a refused one must
    // return this state unchanged.
    const SourceState state{.Cursor = "c", .Offset = 0, .Inode = 5};
    SourceResult got = readAt(c.path, c.roots, state);
    if (c.line.empty()) {
      ASSERT_TRUE(got.err);
      // The error cites the path as the source named it, not the place it resolved to.
      EXPECT_EQ(got.err->text(), "log file outside log_file_roots: " + c.path);
      EXPECT_TRUE(got.events.empty());
      EXPECT_EQ(got.state, state);
    } else {
      ASSERT_FALSE(got.err) << got.err->text();
      EXPECT_EQ(raws(got), std::vector<std::string>{c.line});
    }
  }
}

TEST_F(FileRootsTest, OpenedPathIsTheFileTheDescriptorHolds) {
  // What a server-named source is held to after the open, whatever the path said before.
  const int fd = ::open((root_ + "/out-link").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  StatusOr<std::string> opened = openedPath(fd);
  ::close(fd);
  // Checked only after the close, so that a failing assertion does not leave the descriptor open.
  ASSERT_TRUE(opened) << opened.error().text();
  // canonical() is needed on the expected side because the temporary directory may itself be
  // reached through a link.
  EXPECT_EQ(*opened, fs::canonical(dir_ + "/secret").string());
  EXPECT_FALSE(openedPath(-1));
}

TEST_F(FileRootsTest, LocalSourcesAreNotRestricted) {
  // The link and the dot-dot path are refused in the table of roots above; without roots they lead
  // to the same file and are read.
  for (const std::string& path : {dir_ + "/secret", root_ + "/out-link", root_ + "/../secret"}) {
    SCOPED_TRACE(path);
    SourceResult got = readAt(path, std::nullopt);
    ASSERT_FALSE(got.err) << got.err->text();
    EXPECT_EQ(raws(got), std::vector<std::string>{"secret"});
  }
}

TEST_F(FileRootsTest, MissingServerNamedFileResetsThePositionLikeAnyMissingFile) {
  // The second path points outside the root, yet it is treated as missing and not as refused,
  // because no file is there.
  for (const std::string& path : {root_ + "/missing.log", root_ + "/../missing.log"}) {
    SCOPED_TRACE(path);
    SourceResult got =
        readAt(path, std::vector<std::string>{root_}, {.Cursor = "c", .Offset = 50, .Inode = 9});
    EXPECT_FALSE(got.err);
    EXPECT_TRUE(got.events.empty());
    EXPECT_EQ(got.state, (SourceState{.Cursor = "c", .Offset = 0, .Inode = 0}));
  }
}

TEST_F(FileRootsTest, ErrorsCiteAnOverlongPathCut) {
  // The path a server may name has no length limit; an error text citing it must have one.
  const std::string outside = dir_ + "/" + std::string(200, 'a') + "/" + std::string(200, 'b');
  fs::create_directories(outside);
  writeAt(outside + "/x.log", "far\n");
  const std::string longPath = root_ + "/.." + outside.substr(dir_.size()) + "/x.log";
  // Too long for the system to resolve at all, so the error is that of the failed lookup and not
  // the one about roots. It must not pass for a missing file, which would reset the position
  // without an error.
  const std::string tooLong = root_ + "/../" + std::string(100000, 'c') + "/x.log";
  const std::vector<std::string> roots = {root_};
  SourceResult got = readAt(longPath, roots);
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err->text(), "log file outside log_file_roots: " + strings::Clip(longPath));
  got = readAt(tooLong, roots);
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err->text(), "resolve " + strings::Clip(tooLong) + ": File name too long");
}

TEST_F(FileSourceTest, APassReadsAtMostItsByteBudgetAndTheNextGoesOn) {
  // Empty lines give no events, so only the byte budget ends the first passes.
  write(std::string(3000, '\n') + "end\n");
  SourceState state{.Cursor = "", .Offset = 0, .Inode = inode()};
  std::vector<std::int64_t> offsets;
  // Each pass starts from the state of the one before, and 1000 one-byte lines use up its budget:
  // 1000, 2000, 3000. The fourth pass then has only "end" to read.
  for (int pass = 0; pass < 3; ++pass) {
    SourceResult got = collectFileSource(ctx_, source(), state, 100, 1000);
    ASSERT_FALSE(got.err);
    EXPECT_TRUE(got.events.empty());
    state = got.state;
    offsets.push_back(state.Offset);
  }
  EXPECT_EQ(offsets, (std::vector<std::int64_t>{1000, 2000, 3000}));
  SourceResult got = collectFileSource(ctx_, source(), state, 100, 1000);
  EXPECT_EQ(raws(got), std::vector<std::string>{"end"});
}

TEST_F(FileSourceTest, TheRestOfAnOverlongLineIsSkippedWithinTheBudgetToo) {
  write(std::string(kDefaultMaxEventBytes + 5000, 'x') + "\nnext\n");
  // Enough to fill the event and go 100 bytes further, which leaves 4900 bytes of the line unread
  // when the pass ends.
  const std::int64_t budget = static_cast<std::int64_t>(kDefaultMaxEventBytes) + 100;
  SourceResult got =
      collectFileSource(ctx_, source(), {.Cursor = "", .Offset = 0, .Inode = inode()}, 100, budget);
  ASSERT_FALSE(got.err);
  ASSERT_EQ(got.events.size(), 1U);
  EXPECT_EQ(decoded(got.events)[0].Raw.size(), kDefaultMaxEventBytes);
  // The length as far as the pass read it: the line went on beyond its budget.
  EXPECT_EQ(decoded(got.events)[0].Fields.at("truncated"), std::to_string(budget));
  EXPECT_EQ(got.state.Offset, budget);
  // The second pass begins inside the line, drops its remaining 4900 bytes and the newline, and
  // still has budget for "next".
  got = collectFileSource(ctx_, source(), got.state, 100, budget);
  EXPECT_EQ(raws(got), std::vector<std::string>{"next"});
}

// A pass stops before the line whose event would take the batch past its byte budget, and
// the position says exactly that: the next pass begins with that line. Over the passes every
// line is sent once, in order, and no batch could have held one more.
TEST_F(FileSourceTest, TheByteBudgetClosesThePassAndThePositionFollowsWhatWasSent) {
  std::string content;
  for (int i = 0; i < 40; ++i) {
    content += "Jan  2 03:04:05 web1 sshd[12]: line " + std::to_string(i) + " " +
               std::string(static_cast<std::size_t>(i * 13 % 90), '<') + "\n";
  }
  write(content);
  for (const std::size_t budget : {std::size_t{1200}, std::size_t{3000}, std::size_t{100000}}) {
    SCOPED_TRACE(budget);
    const EventBounds bounds{.batchBytes = budget};
    SourceState state{.Cursor = "", .Offset = 0, .Inode = inode()};
    std::vector<std::string> sent;
    std::vector<SourceResult> passes;
    // Ends only if the position advances; the assertion that events is not empty stops the loop
    // when a pass delivers nothing.
    while (state.Offset < size()) {
      SourceResult got = collectFileSource(ctx_, source("syslog"), state, 1000,
                                           kMaxFileBytesPerPass, DedupKeys::Dropped, bounds);
      ASSERT_FALSE(got.err);
      ASSERT_FALSE(got.events.empty());
      // More than the budget only for an event alone, which is sent whatever its size.
      if (got.events.size() > 1) {
        EXPECT_LE(got.events.json().size(), budget);
      }
      const std::vector<Event> events = decoded(got.events);
      // The batch is newest first, so walking it backwards gives file order.
      for (auto it = events.rbegin(); it != events.rend(); ++it) {
        EXPECT_EQ(it->Fields.at("file_offset"),
                  std::to_string(content.find(it->Raw + "\n")));  // lines in file order
        sent.push_back(it->Raw);
      }
      // The position is the start of the line after the newest one sent.
      const std::string& newest = events.front().Raw;
      EXPECT_EQ(got.state.Offset,
                static_cast<std::int64_t>(content.find(newest + "\n") + newest.size() + 1));
      // Copied before got is moved into passes on the next line.
      state = got.state;
      passes.push_back(std::move(got));
    }
    std::vector<std::string> lines;
    // The content ends with a newline, so find() succeeds for each line and the loop stops exactly
    // at the end.
    for (std::size_t at = 0; at < content.size();) {
      const std::size_t nl = content.find('\n', at);
      lines.push_back(content.substr(at, nl - at));
      at = nl + 1;
    }
    EXPECT_EQ(sent, lines);
    // The last pass is left out: it may have ended because the file did, not because the batch was
    // full.
    for (std::size_t i = 0; i + 1 < passes.size(); ++i) {
      EXPECT_TRUE(passes[i].events.full());
      // The oldest event of the next pass, after a comma, would not have fitted.
      const std::size_t next =
          passes[i + 1].events.eventJson(passes[i + 1].events.size() - 1).size();
      // The 1 is the comma between two events. This shows that the pass did not stop too early,
      // while the check against the budget above shows that it did not stop too late.
      EXPECT_GT(passes[i].events.bytes() + 1 + next, budget);
    }
    // The largest budget holds all 40 lines in one pass; the two smaller ones must split them.
    EXPECT_EQ(passes.size() > 1, budget < 100000);
  }
}

std::string repeated(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out.append(text);
  return out;
}

// A line longer than the bound is cut, never inside a UTF-8 character, and its event says how
// long the line was; the event is otherwise what it would be, byte for byte.
TEST_F(FileSourceTest, AnOverlongLineIsCutAndItsEventSaysHowLongItWas) {
  // INODE and PATH are placeholders, replaced in the loop below because the inode is known only
  // once the file has been written.
  const std::string fieldsHead =
      R"(,"fields":{"file_inode":"INODE","file_offset":"0","file_path":"PATH")";
  const std::string e7 = repeated("\xc3\xa9", 7);
  // With a bound of 16 bytes, "a" and eight two-byte characters make 17; cutting at 16 would split
  // the eighth, so 15 bytes are kept and "truncated" says 17. The bound counts bytes of the line,
  // not encoded ones: 16 of the 20 '<' stay, though each is written as six bytes. Line ends are
  // not counted, and a line of exactly 16 has no "truncated". The JSON record of 42 bytes is no
  // longer valid once cut, so its message is the cut text.
  const struct {
    std::string name;
    std::string line;  // as written, with its line end
    std::string parser;
    std::string members;  // what follows the source's members
  } cases[] = {
      {"plain", std::string(40, 'a') + "\n", "none",
       std::string(R"(,"message":"aaaaaaaaaaaaaaaa","raw":"aaaaaaaaaaaaaaaa")") + fieldsHead +
           R"(,"truncated":"40"}})"},
      {"escaped", std::string(20, '<') + "\r\n", "none",
       std::string(R"(,"message":")") + repeated("\\u003c", 16) + R"(","raw":")" +
           repeated("\\u003c", 16) + "\"" + fieldsHead + R"(,"truncated":"20"}})"},
      {"a character across the cut", std::string("a") + repeated("\xc3\xa9", 8) + "\n", "none",
       std::string(R"(,"message":"a)") + e7 + R"(","raw":"a)" + e7 + "\"" + fieldsHead +
           R"(,"truncated":"17"}})"},
      {"exactly the bound", std::string(16, 'b') + "\n", "none",
       std::string(R"(,"message":"bbbbbbbbbbbbbbbb","raw":"bbbbbbbbbbbbbbbb")") + fieldsHead +
           "}}"},
      {"through the record",
       R"({"msg":"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"})"
       "\n",
       "json",
       std::string(R"(,"message":"{\"msg\":\"xxxxxxxx","raw":"{\"msg\":\"xxxxxxxx")") + fieldsHead +
           R"(,"truncated":"42"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.line);
    const EventBounds bounds{.eventBytes = 16};
    SourceResult got =
        collectFileSource(ctx_, source(c.parser), {.Cursor = "", .Offset = 0, .Inode = inode()},
                          100, kMaxFileBytesPerPass, DedupKeys::Dropped, bounds);
    ASSERT_FALSE(got.err);
    ASSERT_EQ(got.events.size(), 1U);
    EXPECT_EQ(got.state.Offset, size());
    std::string want = R"({"timestamp":")";
    // The timestamp is taken from the event itself, so it is not checked here; everything else is
    // compared byte for byte, the order of the members included.
    want.append(decoded(got.events)[0].Timestamp);
    want.append(R"(","category":"auth","event_type":"file.line","source_kind":"file",)");
    want.append(R"("source_name":"auth")").append(c.members);
    want.replace(want.find("INODE"), 5, std::to_string(inode()));
    want.replace(want.find("PATH"), 4, path_);
    EXPECT_EQ(got.events.eventJson(0), want);
  }
}

TEST_F(FileSourceTest, CancelledRunContextStopsTheRead) {
  write("a\nb\n");
  // Cancelled before the call, so the pass has to report it without delivering a line or moving
  // the offset.
  ctx_.cancel();
  const SourceState state{.Cursor = "c", .Offset = 0, .Inode = inode()};
  SourceResult got = collectFileSource(ctx_, source(), state, 10, kMaxFileBytesPerPass);
  ASSERT_TRUE(got.err);
  EXPECT_TRUE(got.err->is(Errc::Canceled));
  EXPECT_TRUE(got.events.empty());
  EXPECT_EQ(got.state.Offset, 0);
}

// `count` lines "<word> line <i>" with a wide field, numbered from 0.
std::string wordLines(const std::string& word, int count) {
  std::string out;
  // Words of equal length give lines of equal length, so "old" and "new" files have their line
  // starts at the same offsets.
  for (int i = 0; i < count; ++i) out += word + " line " + std::to_string(i) + " ........\n";
  return out;
}

TEST_F(FileSourceTest, FileCutInPlaceAndRefilledIsReadFromItsStart) {
  // copytruncate: the same inode, cut to nothing, then more lines than before before the
  // next pass. The stored offset lies inside the new content, so only the head tells.
  write(wordLines("old", 100));
  SourceResult first = read({});
  ASSERT_EQ(first.events.size(), 100U);
  EXPECT_EQ(first.state.HeadBytes, kHeadPrintBytes);
  EXPECT_EQ(first.state.HeadSHA256,
            sha256Hex(std::string_view(wordLines("old", 100)).substr(0, kHeadPrintBytes)));

  write(wordLines("new", 150));
  // These two assertions secure the premise: with the same inode and a size beyond the stored
  // offset, neither rotation nor truncation can be seen from them. Old and new content are 2090
  // and 3190 bytes long.
  ASSERT_EQ(inode(), first.state.Inode);
  ASSERT_GT(size(), first.state.Offset);
  SourceResult got = read(first.state);
  ASSERT_EQ(got.events.size(), 150U);
  EXPECT_EQ(decoded(got.events).back().Raw, "new line 0 ........");
  EXPECT_EQ(decoded(got.events).front().Raw, "new line 149 ........");
  EXPECT_EQ(got.state.Offset, size());
}

TEST_F(FileSourceTest, StateWithoutAHeadBehavesAsBefore) {
  write(wordLines("old", 100));
  SourceState state = read({}).state;
  // Makes the state one that was saved without a head, leaving only inode and offset to judge by.
  state.HeadBytes = 0;
  state.HeadSHA256.clear();
  write(wordLines("new", 150));
  SourceResult got = read(state);
  // The lines beyond the old offset only: what this state could tell.
  EXPECT_EQ(decoded(got.events).back().Fields.at("file_offset"), std::to_string(state.Offset));
  // The state returned does have a head, so a later replacement can be noticed.
  EXPECT_EQ(got.state.HeadBytes, kHeadPrintBytes);
}

TEST_F(FileSourceTest, HeadOfAShortFileGrowsWithItAndIsComparedOverItsOwnLength) {
  write("one\n");
  SourceResult got = read({});
  EXPECT_EQ(got.state.HeadBytes, 4);
  append("two\n");
  // The stored head covers 4 bytes, so only the first 4 of the now 8 are compared; hashing the
  // grown file whole would make any appended line look like another file.
  got = read(got.state);
  EXPECT_EQ(raws(got), std::vector<std::string>{"two"});
  EXPECT_EQ(got.state.HeadBytes, 8);
  EXPECT_EQ(got.state.HeadSHA256, sha256Hex("one\ntwo\n"));
  const std::string longLine(2000, 'z');
  append(longLine + "\n");
  got = read(got.state);
  EXPECT_EQ(raws(got), std::vector<std::string>{longLine});
  // The file now has 2009 bytes, and the head stops growing at kHeadPrintBytes.
  EXPECT_EQ(got.state.HeadBytes, kHeadPrintBytes);

  // Replaced in place by a file shorter than the head but longer than the stored offset of
  // an earlier pass: another file.
  const SourceState early{.Cursor = "",
                          .Offset = 4,
                          .Inode = inode(),
                          .HeadBytes = 8,
                          .HeadSHA256 = sha256Hex("one\ntwo\n")};
  // Six bytes: offset 4 still lies inside the file and the inode is unchanged, but a head of 8
  // bytes cannot match, so reading starts again at 0.
  write("xy\nzz\n");
  got = read(early);
  EXPECT_EQ(raws(got), (std::vector<std::string>{"zz", "xy"}));
  EXPECT_EQ(got.state.HeadBytes, 6);
}

TEST_F(FileSourceTest, NewFileBehindAnOldHeadIsReadUnderTheFirstReadRules) {
  write("first\n");
  SourceState state = read({}).state;
  write(hundredByteLines(31458));  // 3145800 bytes: a first read takes its last MiB
  SourceResult got = read(state);
  // With the head no longer matching, the file counts as never read, so the window applies and
  // reading does not start at 0.
  EXPECT_EQ(decoded(got.events).back().Fields.at("file_offset"), "2097300");
  EXPECT_EQ(got.state.Offset, size());
}

TEST_F(FileSourceTest, UnusableHeadInAStateIsIgnored) {
  write("one\ntwo\n");
  const std::string digest = sha256Hex("one\ntwo\n");
  // Lengths of 5000, more than a head can have, and -8 cannot come from a real head. Such a head
  // must not count as a mismatch, which would send "one" again; the offset 4 stays in force and a
  // proper head is stored.
  for (const auto& [bytes, hash] :
       std::vector<std::pair<std::int64_t, std::string>>{{5000, digest}, {-8, digest}, {8, ""}}) {
    SCOPED_TRACE(bytes);
    SourceState state{.Cursor = "", .Offset = 4, .Inode = inode()};
    state.HeadBytes = bytes;
    state.HeadSHA256 = hash;
    SourceResult got = read(state);
    EXPECT_EQ(raws(got), std::vector<std::string>{"two"});
    EXPECT_EQ(got.state.HeadBytes, 8);
  }
}

}  // namespace
}  // namespace quillmere::logs
