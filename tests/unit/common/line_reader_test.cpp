/*
 * Exercises LineReader's two reading styles: next(), which hands out raw pieces with their line
 * end, byte count and cap flag, and nextWholeLine(), which strips the end and fails on a line over
 * its limit. Tests of the first style lend the reader a descriptor, which OpenFile or the test
 * itself keeps open, while the others go through LineReader::Open, which checks what kind of file
 * it got and how large it is. readAll and readWhole loop to the end of the file and copy what they
 * get into strings, so that results can be compared once the reader has moved on.
 */
#include "common/line_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/files.h"
#include "file_kinds.h"
#include "temp_dir.h"

namespace quillmere::files {
namespace {

using test::TempDir;

// A file with `content` in a temporary directory, opened for reading.
class OpenFile {
 public:
  explicit OpenFile(const std::string& content) : path_(dir_.path("lines")) {
    EXPECT_TRUE(ReplaceFile(path_, content, 0600));
    StatusOr<UniqueFd> fd = Open(path_, O_RDONLY | O_CLOEXEC, 0, Links::Follow);
    EXPECT_TRUE(fd);
    // EXPECT_TRUE records a failed open but does not leave the constructor, so the descriptor is
    // taken over only when there is one.
    if (fd) fd_ = std::move(*fd);
  }
  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }

 private:
  // Must stay the first member: path_ is built from it in the constructor, and it is destroyed
  // last, after fd_.
  TempDir dir_;
  std::string path_;
  UniqueFd fd_;
};

// An owning copy of what one call of next() returned, comparable as a whole so that a test can
// state a file's full sequence of reads as one list.
struct Read {
  std::string text;
  std::size_t consumed;
  bool capped;
  friend bool operator==(const Read&, const Read&) = default;
};
// Lets a failed comparison print readable entries, such as {"xxx", 3, capped}.
std::ostream& operator<<(std::ostream& out, const Read& r) {
  return out << "{\"" << r.text << "\", " << r.consumed << (r.capped ? ", capped}" : "}");
}

// Every line next(max) gives, up to and including the end of the file.
std::vector<Read> readAll(LineReader& reader, std::size_t max) {
  std::vector<Read> out;
  for (;;) {
    StatusOr<LineReader::Line> line = reader.next(max);
    EXPECT_TRUE(line);
    if (!line) return out;
    out.push_back({std::string(line->text), line->consumed, line->capped});
    // Consuming nothing is how next() signals the end. That entry is pushed before the check, so
    // expected lists finish with {"", 0, false}. An empty line can't be mistaken for it, since its
    // "\n" counts as one byte.
    if (line->consumed == 0) return out;
  }
}

TEST(LineReader, NextGivesEachLineWithItsEndAndWhatItConsumed) {
  const std::string longer(10000, 'l');  // spans several buffer fills
  OpenFile file("one\n\r\n" + longer + "\ntwo\r\nlast");
  LineReader reader(Context::Background(), file.fd(), file.path());
  const std::vector<Read> want = {
      {"one\n", 4, false},   {"\r\n", 2, false}, {longer + "\n", longer.size() + 1, false},
      {"two\r\n", 5, false}, {"last", 4, false},  // no newline yet: delivered as it is
      {"", 0, false},
  };
  EXPECT_EQ(readAll(reader, 1 << 20), want);
}

TEST(LineReader, NextCapsALongLineAndSkipLineDropsItsRest) {
  // The line takes 9001 bytes with its newline. The calls below use it up as 5000 read, 1000
  // skipped and 3001 skipped, so each count depends on the one before and the order matters.
  OpenFile file(std::string(9000, 'x') + "\nafter\n");
  LineReader reader(Context::Background(), file.fd(), file.path());
  StatusOr<LineReader::Line> head = reader.next(5000);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->text, std::string(5000, 'x'));
  EXPECT_EQ(head->consumed, 5000u);
  EXPECT_TRUE(head->capped);
  // No more than asked for, then the rest up to and including the newline.
  StatusOr<std::size_t> part = reader.skipLine(1000);
  ASSERT_TRUE(part);
  EXPECT_EQ(*part, 1000u);
  StatusOr<std::size_t> rest = reader.skipLine(1 << 20);
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, 3001u);
  // Skipping stopped right behind the newline, so reading goes on with the first byte of the next
  // line.
  EXPECT_EQ(readAll(reader, 5000), (std::vector<Read>{{"after\n", 6, false}, {"", 0, false}}));
  // At the end of the file there is nothing to drop: the result is a count of 0, not an error.
  StatusOr<std::size_t> atEnd = reader.skipLine(10);
  ASSERT_TRUE(atEnd);
  EXPECT_EQ(*atEnd, 0u);
}

TEST(LineReader, AStopEndsTheReadingBeforeTheNextRead) {
  OpenFile file("one\ntwo\n");
  Context ctx;
  LineReader reader(ctx, file.fd(), file.path());
  // Cancelled after the reader was built, so the stop has to reach a reader that already exists.
  // The file has unread lines, so the failure can only come from the context.
  ctx.cancel();
  StatusOr<LineReader::Line> line = reader.next(100);
  ASSERT_FALSE(line);
  EXPECT_TRUE(line.error().is(Errc::Canceled));
  EXPECT_EQ(line.error().text(), "context canceled");
}

TEST(LineReader, ReadErrorsCiteThePathGiven) {
  TempDir dir;
  // Linux lets a directory be opened for reading but fails read() on it with EISDIR. The open
  // therefore succeeds and the error first shows in next().
  StatusOr<UniqueFd> fd = Open(dir.path(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0, Links::Follow);
  ASSERT_TRUE(fd);
  // The cited path differs from the one really opened, which proves that the message uses the
  // argument and doesn't look up the descriptor's name.
  LineReader reader(Context::Background(), fd->get(), "/var/log/cited");
  StatusOr<LineReader::Line> line = reader.next(100);
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error().text(), "read /var/log/cited: Is a directory");

  // A failure to open is reported as "open ...", while failures after that, wrong file kinds and
  // sizes included, read "read ...".
  StatusOr<LineReader> missing = LineReader::Open(dir.path("missing"), kMaxGrowingFileBytes);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(Errc::NotExist));
  EXPECT_EQ(missing.error().text(), "open " + dir.path("missing") + ": No such file or directory");
}

TEST(LineReader, AnOpenedFileIsRegularAndHeldToItsCeiling) {
  const test::FileKinds kinds;
  struct Case {
    std::string path;
    std::size_t maxBytes;
    std::string error;  // empty: reads the regular file's one line
  };
  // Held in a variable because the case needs the same link path twice, as input and in its
  // expected error. The message must cite the link, not its target.
  const std::string fifoLink = test::FileKinds::linkTo(kinds.fifo);
  const std::vector<Case> cases = {
      {kinds.regular, kMaxGrowingFileBytes, ""},
      {test::FileKinds::linkTo(kinds.regular), kMaxGrowingFileBytes, ""},
      {kinds.fifo, kMaxGrowingFileBytes, "read " + kinds.fifo + ": not a regular file"},
      {fifoLink, kMaxGrowingFileBytes, "read " + fifoLink + ": not a regular file"},
      {kinds.zero, kMaxGrowingFileBytes, "read " + kinds.zero + ": not a regular file"},
      {kinds.directory, kMaxGrowingFileBytes, "read " + kinds.directory + ": Is a directory"},
      {kinds.sparse, kMaxGrowingFileBytes, "read " + kinds.sparse + ": larger than 67108864 bytes"},
      {kinds.regular, 10, "read " + kinds.regular + ": larger than 10 bytes"},
      // /proc says 0 bytes: what it reads is held to the ceiling.
      {"/proc/self/status", 10, "read /proc/self/status: larger than 10 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string error;
    std::vector<std::string> lines;
    StatusOr<LineReader> reader = LineReader::Open(c.path, c.maxBytes);
    // An error may come from Open or from a later nextWholeLine; both end up in `error`, so a case
    // doesn't say at which step the file is refused. The loop is skipped when Open failed, and
    // ends on an error or on the empty optional that marks the end.
    while (reader && error.empty()) {
      StatusOr<std::optional<std::string_view>> next = reader->nextWholeLine(1024);
      if (!next) error = next.error().text();
      if (!next || !*next) break;
      lines.emplace_back(**next);
    }
    if (!reader) error = reader.error().text();
    EXPECT_EQ(error, c.error);
    if (c.error.empty()) {
      EXPECT_EQ(lines, std::vector<std::string>{"root:x:0:0::/root:/bin/sh"});
    }
  }
}

// Every line nextWholeLine(max) gives up to the end of the file, or the error that ended it.
struct WholeLines {
  std::vector<std::string> lines;
  std::string error;
};
WholeLines readWhole(const std::string& content, std::size_t max, std::string* path = nullptr) {
  TempDir dir;
  const std::string file = dir.path("passwd");
  // Set before the file is read, because the caller needs the name to build the expected error.
  // The directory object ends with this call, so the path is good for comparing text only.
  if (path != nullptr) *path = file;
  EXPECT_TRUE(ReplaceFile(file, content, 0600));
  StatusOr<LineReader> reader = LineReader::Open(file, kMaxGrowingFileBytes);
  EXPECT_TRUE(reader);
  WholeLines out;
  if (!reader) return out;
  for (;;) {
    StatusOr<std::optional<std::string_view>> next = reader->nextWholeLine(max);
    if (!next) {
      out.error = next.error().text();
      return out;
    }
    const std::optional<std::string_view>& line = *next;
    // No value means the end of the file. An empty line is a value holding an empty view, which is
    // why "\n\r\n" yields two lines and "" yields none.
    if (!line) return out;
    out.lines.emplace_back(*line);
  }
}

TEST(LineReader, WholeLinesLoseTheirEndAndOneCarriageReturn) {
  struct Case {
    std::string content;
    std::vector<std::string> want;
  };
  // One "\r" goes if it stands directly before "\n" or the end of the file: "a\r\r\n" becomes
  // "a\r" and a final "b\r" becomes "b". A "\r" inside a line, as in "x:y\rz", stays.
  const Case cases[] = {
      {"", {}},
      {"a\nb\n", {"a", "b"}},
      {"a\r\nb", {"a", "b"}},
      {"\n\r\n", {"", ""}},
      {"a\r\r\nb\r", {"a\r", "b"}},
      {"x:y\rz\n", {"x:y\rz"}},
  };
  for (const Case& c : cases) {
    WholeLines got = readWhole(c.content, 100);
    EXPECT_EQ(got.error, "") << c.content;
    EXPECT_EQ(got.lines, c.want) << c.content;
  }
}

TEST(LineReader, AWholeLineLongerThanTheLimitIsAnError) {
  constexpr std::size_t kMax = 6000;  // more than one buffer fill
  const std::string fits(kMax, 'f');
  const std::string over(kMax + 1, 'o');
  std::string path;
  struct Case {
    std::string content;
    std::size_t goodLines;
    bool tooLong;
  };
  // The limit is measured before the "\r" is stripped but without the "\n": 6000 bytes and "\r"
  // make 6001 and fail, 5999 and "\r" make 6000 and pass. Lines delivered ahead of the long one
  // are kept, so "first" still counts as a good line.
  const Case cases[] = {
      {fits + "\nnext\n", 2, false},
      {fits, 1, false},  // at the end of the file
      {"first\n" + over + "\nnext\n", 1, true},
      {"first\n" + over, 1, true},
      {std::string(kMax, 'c') + "\r\n", 0, true},  // the "\r" counts
      {std::string(kMax - 1, 'c') + "\r\n", 1, false},
  };
  for (const Case& c : cases) {
    // Traced by size, since the contents run to thousands of bytes.
    SCOPED_TRACE(c.content.size());
    WholeLines got = readWhole(c.content, kMax, &path);
    EXPECT_EQ(got.lines.size(), c.goodLines);
    EXPECT_EQ(got.error, c.tooLong ? "line longer than 6000 bytes in " + path : "");
  }
}

}  // namespace
}  // namespace quillmere::files
