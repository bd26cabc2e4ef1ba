/*
 * Runs the file helpers against real temporary directories: replacing, reading under a size
 * ceiling, exclusive creation, making, listing and removing directories, and path arithmetic.
 * Tests lay out files, links and modes, call a helper, then look at contents, modes, inodes and
 * directory listings, where a leftover temporary file would show up. Many cases turn on whether a
 * symbolic link at the final name is followed or refused. The umask belongs to the whole process,
 * so tests whose modes depend on it set it through a guard. The full-disk test works in a forked
 * child and reports back through its exit code.
 */
#include "common/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "error_chain.h"
#include "file_kinds.h"
#include "temp_dir.h"

namespace quillmere::files {
namespace {

using test::TempDir;

// Uses stat, so for a link this is the target's mode, unlike inodeOf below. The mask drops the
// file type and keeps the permission, set-id and sticky bits.
mode_t modeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Reports a failed read with EXPECT, since the fatal ASSERT forms cannot be used in a function
// that returns a value, and then hands back an empty string.
std::string contentOf(const std::string& path) {
  StatusOr<std::string> content = ReadFile(path, kMaxSmallFileBytes);
  EXPECT_TRUE(content) << path;
  return content ? *content : std::string();
}

// Sorted because a directory iterator promises no order. Names with a leading dot are included,
// which matters because ReplaceFile's temporary files start with one.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Sets the umask for one test and puts the old one back.
class ScopedUmask {
 public:
  // umask returns the mask it replaces, so one call both sets the new one and saves the old one.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(Files, ReadFileErrors) {
  TempDir dir;
  const std::string missing = dir.path("missing.json");
  StatusOr<std::string> r = ReadFile(missing, kMaxSmallFileBytes);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "open " + missing + ": No such file or directory");
  EXPECT_TRUE(r.error().is(Errc::NotExist));
  EXPECT_EQ(testutil::ChainErrno(r.error()), ENOENT);

  StatusOr<std::string> isDir = ReadFile(dir.path(), kMaxSmallFileBytes);
  ASSERT_FALSE(isDir);
  // Opening a directory for reading succeeds and only the read fails, so the text begins with
  // `read` and not with `open`.
  EXPECT_EQ(isDir.error().text(), "read " + dir.path() + ": Is a directory");
}

TEST(Files, ReplaceFileCreatesWithModeLessUmask) {
  // The mask takes away group write and everything from others: 0644 becomes 0640, while 0600 has
  // none of those bits and stays as it is.
  ScopedUmask mask(027);
  TempDir dir;
  const std::string path = dir.path("agent.json");
  ASSERT_TRUE(ReplaceFile(path, "first", 0644));
  EXPECT_EQ(contentOf(path), "first");
  EXPECT_EQ(modeOf(path), 0640u);
  ASSERT_TRUE(ReplaceFile(dir.path("private"), "", 0600));
  EXPECT_EQ(contentOf(dir.path("private")), "");
  EXPECT_EQ(modeOf(dir.path("private")), 0600u);
  EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"agent.json", "private"}));
}

// Without the flushes a replacement is still one: the new bytes under the old mode, in one
// rename, with no temporary file left.
TEST(Files, AnUnsyncedReplacementIsStillAnAtomicReplacement) {
  TempDir dir;
  const std::string path = dir.path("status.json");
  ASSERT_TRUE(ReplaceFile(path, "old", 0600));
  // chmod ignores the umask, so the mode is exactly 0640. It differs from the 0600 passed next,
  // which shows that an existing file's mode wins over the argument.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ASSERT_TRUE(ReplaceFile(path, "new", 0600, Links::NoFollow, Durability::Unsynced));
  EXPECT_EQ(contentOf(path), "new");
  EXPECT_EQ(modeOf(path), 0640u);
  EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"status.json"}));
}

TEST(Files, ReplaceFileKeepsModeAndOwnerOfExistingFile) {
  TempDir dir;
  const std::string path = dir.path("sshd_config");
  ASSERT_TRUE(ReplaceFile(path, "old", 0600));
  ASSERT_EQ(::chmod(path.c_str(), 0754), 0);
  // Only a privileged process can give a file to another user, so ownership is checked only when
  // running as root. The user and group ids differ, so a mix-up of the two would be noticed.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(path.c_str(), 4321, 8765), 0);
  }

  ASSERT_TRUE(ReplaceFile(path, std::string(100000, 'n'), 0600));
  EXPECT_EQ(contentOf(path), std::string(100000, 'n'));
  EXPECT_EQ(modeOf(path), 0754u);
  if (root) {
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 8765u);
  }
}

TEST(Files, ReplaceFileWritesThroughSymbolicLinks) {
  TempDir dir;
  ASSERT_TRUE(MakeDirs(dir.path("real"), 0755));
  const std::string target = dir.path("real/config.json");
  ASSERT_TRUE(ReplaceFile(target, "old", 0600));
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  ASSERT_EQ(::symlink("real/config.json", dir.path("relative").c_str()), 0);
  // Two hops: `chain` leads to `relative`, which leads to `real/config.json`. The write must land
  // on the last of these and leave both links as links.
  ASSERT_EQ(::symlink(dir.path("relative").c_str(), dir.path("chain").c_str()), 0);

  ASSERT_TRUE(ReplaceFile(dir.path("chain"), "new", 0600));
  EXPECT_EQ(contentOf(target), "new");
  EXPECT_EQ(modeOf(target), 0640u);
  EXPECT_TRUE(std::filesystem::is_symlink(dir.path("chain")));
  EXPECT_TRUE(std::filesystem::is_symlink(dir.path("relative")));
  // The temporary file is made beside the file it replaces, so the target's directory, not the
  // link's, is where a leftover would lie.
  EXPECT_EQ(namesIn(dir.path("real")), (std::vector<std::string>{"config.json"}));

  // A relative target is resolved where the link really is, not lexically: "alias/link"
  // holds "../physical.json", which is real/physical.json since alias is real/sub.
  ASSERT_TRUE(MakeDirs(dir.path("real/sub"), 0755));
  ASSERT_EQ(::symlink("real/sub", dir.path("alias").c_str()), 0);
  ASSERT_EQ(::symlink("../physical.json", dir.path("real/sub/link").c_str()), 0);
  // Cleaning the path as text would turn `alias/../physical.json` into `physical.json` at the top
  // of the directory; the check below makes sure nothing was created there.
  ASSERT_TRUE(ReplaceFile(dir.path("alias/link"), "physical", 0600));
  EXPECT_EQ(contentOf(dir.path("real/physical.json")), "physical");
  EXPECT_FALSE(Exists(dir.path("physical.json")));
  EXPECT_TRUE(std::filesystem::is_symlink(dir.path("real/sub/link")));

  // A dangling link gets its target created; the link stays a link.
  ASSERT_EQ(::symlink("real/later.json", dir.path("dangling").c_str()), 0);
  ASSERT_TRUE(ReplaceFile(dir.path("dangling"), "created", 0600));
  EXPECT_TRUE(std::filesystem::is_symlink(dir.path("dangling")));
  EXPECT_EQ(contentOf(dir.path("real/later.json")), "created");
}

// The agent's own files: a link planted at the name is replaced by a regular file, and what
// it points at (a file, nothing, another link) keeps its content and mode.
TEST(Files, ReplaceFileWithoutFollowingReplacesTheLinkItself) {
  ScopedUmask mask(022);
  TempDir dir;
  ASSERT_TRUE(MakeDirs(dir.path("outside"), 0755));
  const std::string target = dir.path("outside/shadow");
  ASSERT_TRUE(ReplaceFile(target, "secret", 0640));
  ASSERT_EQ(::symlink(target.c_str(), dir.path("hop").c_str()), 0);
  struct Case {
    const char* name;
    std::string linkTo;
  };
  // The last case is a link to its own name. Resolving it would fail with ELOOP, so success there
  // shows that the link was not followed.
  const Case cases[] = {
      {"to a file", target},
      {"relative, to a file", "outside/shadow"},
      {"to a link to a file", dir.path("hop")},
      {"dangling", dir.path("outside/created")},
      {"to itself", "log.state.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string own = dir.path("log.state.json");
    // symlink fails if the name is taken, so the file left by the previous round has to go first.
    // In the first round there is nothing to remove.
    ASSERT_TRUE(RemoveIfExists(own));
    ASSERT_EQ(::symlink(c.linkTo.c_str(), own.c_str()), 0);
    ASSERT_TRUE(ReplaceFile(own, "{}", 0600, Links::NoFollow));
    EXPECT_FALSE(std::filesystem::is_symlink(own));
    EXPECT_EQ(contentOf(own), "{}");
    EXPECT_EQ(modeOf(own), 0600u);  // a new file: its own mode, not the target's
    EXPECT_EQ(contentOf(target), "secret");
    EXPECT_EQ(modeOf(target), 0640u);
    // In the dangling case a followed link would have added `created` to this directory.
    EXPECT_EQ(namesIn(dir.path("outside")), std::vector<std::string>{"shadow"});
    EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"hop", "log.state.json", "outside"}));
  }

  // A regular file keeps its mode as with links followed; a trailing slash cannot make the
  // kernel follow a link after all.
  ASSERT_EQ(::chmod(dir.path("log.state.json").c_str(), 0604), 0);
  ASSERT_TRUE(ReplaceFile(dir.path("log.state.json"), "[]", 0600, Links::NoFollow));
  EXPECT_EQ(modeOf(dir.path("log.state.json")), 0604u);
  ASSERT_EQ(::symlink(target.c_str(), dir.path("slashed").c_str()), 0);
  ASSERT_TRUE(ReplaceFile(dir.path("slashed/"), "x", 0600, Links::NoFollow));
  EXPECT_FALSE(std::filesystem::is_symlink(dir.path("slashed")));
  EXPECT_EQ(contentOf(target), "secret");
}

// Uses lstat, so a link counts as itself. A replacement shows as a changed inode, because the new
// file is written while the old one still exists and the two cannot share a number.
ino_t inodeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// An unchanged own file is not written again; anything else is replaced as ReplaceFile does
// with links not followed, a link even when what it leads to holds the very bytes.
TEST(Files, AnOwnFileIsReplacedOnlyWhenItsBytesChange) {
  TempDir dir;
  const std::string own = dir.path("accounts.json");
  ASSERT_TRUE(ReplaceOwnFileIfChanged(own, "{}", 0600, std::nullopt));
  EXPECT_EQ(contentOf(own), "{}");
  const ino_t first = inodeOf(own);

  // The last argument is the content the caller last read. Since it equals the new bytes, the file
  // must not be touched, and the same inode proves it.
  ASSERT_TRUE(ReplaceOwnFileIfChanged(own, "{}", 0600, std::string("{}")));
  EXPECT_EQ(inodeOf(own), first);
  ASSERT_TRUE(ReplaceOwnFileIfChanged(own, "{}", 0600, std::nullopt));
  EXPECT_NE(inodeOf(own), first);  // nothing read to compare with: written
  // Taken afresh because the first inode was freed by the replacement, and a file system may hand
  // its number out again. Only the file in place just before the call is fit to compare with.
  const ino_t second = inodeOf(own);
  ASSERT_TRUE(ReplaceOwnFileIfChanged(own, "[]", 0600, std::string("{}")));
  EXPECT_NE(inodeOf(own), second);
  EXPECT_EQ(contentOf(own), "[]");

  const std::string elsewhere = dir.path("elsewhere");
  ASSERT_TRUE(ReplaceFile(elsewhere, "[]", 0644));
  ASSERT_TRUE(RemoveIfExists(own));
  ASSERT_EQ(::symlink(elsewhere.c_str(), own.c_str()), 0);
  // The bytes match, yet the link must still give way to a regular file. Its mode is the 0600
  // passed here and not the one of the file it led to.
  ASSERT_TRUE(ReplaceOwnFileIfChanged(own, "[]", 0600, std::string("[]")));
  EXPECT_FALSE(std::filesystem::is_symlink(own));
  EXPECT_EQ(contentOf(own), "[]");
  EXPECT_EQ(modeOf(own), 0600u);
}

// A file given in pieces is compared and written as the pieces make it up.
TEST(Files, AnOwnFileGivenInPiecesIsReplacedOnlyWhenItsBytesChange) {
  TempDir dir;
  const std::string own = dir.path("accounts.json");
  // Builds a function that hands the parts to `put` one at a time. It captures its own copy, so it
  // stays valid after this call returns and gives the same bytes if run again. An error from `put`
  // is passed on, which lets the receiver stop the run.
  const auto pieces = [](std::vector<std::string> parts) -> Pieces {
    return [parts](const PutPiece& put) -> Status {
      for (const std::string& part : parts) RETURN_IF_ERROR(put(part));
      return {};
    };
  };
  ASSERT_TRUE(ReplaceOwnFileIfChanged(own, pieces({"{\"a\":", "1", "}"}), 0600, std::nullopt));
  EXPECT_EQ(contentOf(own), "{\"a\":1}");
  EXPECT_EQ(modeOf(own), 0600u);

  struct Case {
    const char* name;
    std::vector<std::string> parts;
    std::string current;
    bool written;
  };
  // In the first case `{`, `"a":1`, an empty piece and `}` join to the seven bytes already held,
  // so nothing is written. In the last case `current` is `{` although the file on disk holds all
  // seven bytes: the comparison goes by the argument, so the file is written.
  const Case cases[] = {
      {"the same bytes, cut elsewhere", {"{", "\"a\":1", "", "}"}, "{\"a\":1}", false},
      {"a piece differs", {"{\"a\":", "2", "}"}, "{\"a\":1}", true},
      {"the file holds more", {"{\"a\":1"}, "{\"a\":1}", true},
      {"the file holds less", {"{\"a\":1}", "\n"}, "{\"a\":1}", true},
      {"the file held less than the first piece", {"{\"a\":1}"}, "{", true},
  };
  for (const Case& c : cases) {
    const ino_t before = inodeOf(own);
    std::string whole;
    for (const std::string& part : c.parts) whole += part;
    ASSERT_TRUE(ReplaceOwnFileIfChanged(own, pieces(c.parts), 0600, c.current)) << c.name;
    EXPECT_EQ(inodeOf(own) != before, c.written) << c.name;
    EXPECT_EQ(contentOf(own), whole) << c.name;
    // Puts the starting content back for the next case. After the last case it also leaves the
    // content that the failing-piece check below expects to find.
    ASSERT_TRUE(ReplaceFile(own, "{\"a\":1}", 0600)) << c.name;
  }

  // A piece that fails leaves the file as it was, and no temporary file behind.
  const Pieces failing = [](const PutPiece& put) -> Status {
    RETURN_IF_ERROR(put("{\"a\":"));
    return Fail("encode failed");
  };
  // No current content is given, so there is nothing to compare with and the failure comes after a
  // first piece has already been handed over.
  const Status failed = ReplaceOwnFileIfChanged(own, failing, 0600, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "encode failed");
  EXPECT_EQ(contentOf(own), "{\"a\":1}");
  StatusOr<std::vector<DirEntry>> listed = ListDir(dir.path());
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1u);
}

TEST(Files, OwnFilesAndDirectoriesRefuseLinks) {
  TempDir dir;
  ASSERT_TRUE(MakeDirs(dir.path("outside/dir"), 0700));
  ASSERT_TRUE(ReplaceFile(dir.path("outside/file"), "outside", 0600));
  ASSERT_EQ(::symlink(dir.path("outside/file").c_str(), dir.path("file-link").c_str()), 0);
  ASSERT_EQ(::symlink(dir.path("outside/dir").c_str(), dir.path("dir-link").c_str()), 0);
  // The target does not exist, yet the error must be the refusal and not a missing file: the link
  // is rejected for what it is, wherever it leads.
  ASSERT_EQ(::symlink(dir.path("outside/none").c_str(), dir.path("dangling").c_str()), 0);
  const auto refusal = [&](std::string_view name) {
    return "open " + dir.path(name) + ": is a symbolic link, refused";
  };

  for (const char* link : {"file-link", "dir-link", "dangling"}) {
    SCOPED_TRACE(link);
    StatusOr<std::string> read = ReadFile(dir.path(link), kMaxSmallFileBytes, Links::NoFollow);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().text(), refusal(link));
    StatusOr<UniqueFd> opened = Open(dir.path(link), O_RDONLY | O_CLOEXEC, 0, Links::NoFollow);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().text(), refusal(link));
    // A trailing slash makes the kernel resolve a link at the end of a path, so both spellings are
    // tried. The refusal names the path without the slash in either case.
    for (const std::string& path : {dir.path(link), dir.path(link) + "/"}) {
      const Status made = MakeDirs(path, 0700, Links::NoFollow);
      ASSERT_FALSE(made) << path;
      EXPECT_EQ(made.error().text(), refusal(link));
      StatusOr<std::vector<DirEntry>> listed = ListDir(path, Links::NoFollow);
      ASSERT_FALSE(listed) << path;
      EXPECT_EQ(listed.error().text(), refusal(link));
    }
  }
  // If MakeDirs had followed the dangling link, `none` would now be listed here.
  EXPECT_EQ(namesIn(dir.path("outside")), (std::vector<std::string>{"dir", "file"}));
  EXPECT_TRUE(namesIn(dir.path("outside/dir")).empty());

  // Followed, as for the operator's files.
  EXPECT_EQ(contentOf(dir.path("file-link")), "outside");
  EXPECT_TRUE(MakeDirs(dir.path("dir-link"), 0700));
  EXPECT_TRUE(ListDir(dir.path("dir-link")));
}

TEST(Files, OwnDirectoriesAreMadeBelowLinkedParents) {
  ScopedUmask mask(022);
  TempDir dir;
  ASSERT_TRUE(MakeDirs(dir.path("real"), 0755));
  ASSERT_EQ(::symlink("real", dir.path("var").c_str()), 0);
  // The parents are the host's layout; only the directory itself must not be a link.
  ASSERT_TRUE(MakeDirs(dir.path("var/lib/state/"), 0700, Links::NoFollow));
  EXPECT_EQ(modeOf(dir.path("real/lib/state")), 0700u);
  EXPECT_EQ(modeOf(dir.path("real/lib")), 0700u);
  // The second call asks for 0700 on a directory that now has 0750. An existing directory is
  // accepted and keeps its mode, so an operator's change survives.
  ASSERT_EQ(::chmod(dir.path("real/lib/state").c_str(), 0750), 0);
  EXPECT_TRUE(MakeDirs(dir.path("var/lib/state"), 0700, Links::NoFollow));
  EXPECT_EQ(modeOf(dir.path("real/lib/state")), 0750u);

  ASSERT_TRUE(ReplaceFile(dir.path("file"), "x", 0600));
  const Status onFile = MakeDirs(dir.path("file"), 0700, Links::NoFollow);
  ASSERT_FALSE(onFile);
  EXPECT_EQ(onFile.error().text(), "mkdir " + dir.path("file") + ": Not a directory");
  const Status underAFile = MakeDirs(dir.path("file/sub"), 0700, Links::NoFollow);
  ASSERT_FALSE(underAFile);
  // The error names `file`, the component in the way, and not the path that was asked for.
  EXPECT_EQ(underAFile.error().text(), "mkdir " + dir.path("file") + ": Not a directory");
}

TEST(Files, ReadingAnOwnFileNeedsARegularFileAndNeverBlocks) {
  TempDir dir;
  ASSERT_TRUE(ReplaceFile(dir.path("batch"), "[1]", 0600));
  StatusOr<std::string> batch = ReadFile(dir.path("batch"), kMaxSmallFileBytes, Links::NoFollow);
  ASSERT_TRUE(batch);
  EXPECT_EQ(*batch, "[1]");

  ASSERT_EQ(::mkfifo(dir.path("fifo").c_str(), 0600), 0);  // no writer: a plain read blocks
  ASSERT_TRUE(MakeDirs(dir.path("dir"), 0700));
  // With links not followed, a directory gets the same text as any other kind that is not a
  // regular file; with links followed it is `Is a directory`. A blocking open of the FIFO would
  // hang the test here.
  for (const char* name : {"fifo", "dir"}) {
    StatusOr<std::string> read = ReadFile(dir.path(name), kMaxSmallFileBytes, Links::NoFollow);
    ASSERT_FALSE(read) << name;
    EXPECT_EQ(read.error().text(), "read " + dir.path(name) + ": not a regular file");
  }
  StatusOr<std::string> missing =
      ReadFile(dir.path("missing"), kMaxSmallFileBytes, Links::NoFollow);
  ASSERT_FALSE(missing);
  // A missing file keeps its own kind, so a caller can tell a first run from a file it must not
  // read.
  EXPECT_TRUE(missing.error().is(Errc::NotExist));
  EXPECT_EQ(missing.error().text(), "open " + dir.path("missing") + ": No such file or directory");
}

TEST(Files, ReadFileReadsOnlyARegularFileWithinItsCeiling) {
  const test::FileKinds kinds;
  const auto notRegular = [](const std::string& path) {
    return "read " + path + ": not a regular file";
  };
  const auto tooLarge = [](const std::string& path) {
    return "read " + path + ": larger than 1048576 bytes";
  };
  const auto refused = [](const std::string& path) {
    return "open " + path + ": is a symbolic link, refused";
  };
  const std::string regularLink = test::FileKinds::linkTo(kinds.regular);
  const std::string fifoLink = test::FileKinds::linkTo(kinds.fifo);
  const std::string dirLink = test::FileKinds::linkTo(kinds.directory);
  const std::string sparseLink = test::FileKinds::linkTo(kinds.sparse);
  struct Case {
    std::string path;
    Links links;
    std::string error;  // empty: reads the regular file's content
  };
  // The errors cite the path as given, so a followed link appears under its own name and not its
  // target's. `/dev/zero` would also run past the ceiling; that it is reported as not regular
  // shows that the kind of file is what decides there.
  const std::vector<Case> cases = {
      {kinds.regular, Links::Follow, ""},
      {regularLink, Links::Follow, ""},
      {kinds.regular, Links::NoFollow, ""},
      {regularLink, Links::NoFollow, refused(regularLink)},
      {kinds.fifo, Links::Follow, notRegular(kinds.fifo)},
      {fifoLink, Links::Follow, notRegular(fifoLink)},
      {kinds.fifo, Links::NoFollow, notRegular(kinds.fifo)},
      {fifoLink, Links::NoFollow, refused(fifoLink)},
      {"/dev/zero", Links::Follow, notRegular("/dev/zero")},
      {kinds.zero, Links::Follow, notRegular(kinds.zero)},
      {kinds.zero, Links::NoFollow, refused(kinds.zero)},
      {kinds.directory, Links::Follow, "read " + kinds.directory + ": Is a directory"},
      {dirLink, Links::Follow, "read " + dirLink + ": Is a directory"},
      {kinds.directory, Links::NoFollow, notRegular(kinds.directory)},
      {kinds.sparse, Links::Follow, tooLarge(kinds.sparse)},
      {sparseLink, Links::Follow, tooLarge(sparseLink)},
      {kinds.sparse, Links::NoFollow, tooLarge(kinds.sparse)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + (c.links == Links::Follow ? " followed" : " not followed"));
    StatusOr<std::string> read = ReadFile(c.path, kMaxSmallFileBytes, c.links);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << read.error().text();
      EXPECT_EQ(*read, test::FileKinds::kRegularContent);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().text(), c.error);
    }
  }
}

TEST(Files, ACeilingAdmitsAFileOfExactlyItsSize) {
  TempDir dir;
  const std::string path = dir.path("file");
  ASSERT_TRUE(ReplaceFile(path, std::string(100, 'x'), 0600));
  // The ceiling is inclusive: 100 bytes pass a limit of 100, and a limit of 99 is an error, not a
  // shortened result.
  StatusOr<std::string> exact = ReadFile(path, 100);
  ASSERT_TRUE(exact);
  EXPECT_EQ(*exact, std::string(100, 'x'));
  StatusOr<std::string> over = ReadFile(path, 99);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "read " + path + ": larger than 99 bytes");
  // A file whose size says nothing (/proc says 0) is held to the ceiling by what it reads.
  StatusOr<std::string> proc = ReadFile("/proc/self/status", 10);
  ASSERT_FALSE(proc);
  EXPECT_EQ(proc.error().text(), "read /proc/self/status: larger than 10 bytes");
  StatusOr<std::string> whole = ReadFile("/proc/self/status", kMaxSmallFileBytes);
  ASSERT_TRUE(whole);
  EXPECT_TRUE(whole->starts_with("Name:")) << *whole;
}

TEST(Files, WriteAllWritesEverythingAndCitesThePathOnFailure) {
  TempDir dir;
  const std::string path = dir.path("out");
  const std::string data(300 * 1024, 'w');
  {
    StatusOr<UniqueFd> fd = Open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600, Links::Follow);
    ASSERT_TRUE(fd);
    ASSERT_TRUE(WriteAll(fd->get(), data, path));
  }
  EXPECT_EQ(contentOf(path), data);

  // A descriptor opened only for reading makes each non-empty write fail with EBADF, which gives a
  // dependable failure for checking the two texts. An empty path leaves just `write:` in front of
  // the reason.
  StatusOr<UniqueFd> readOnly = Open(path, O_RDONLY | O_CLOEXEC, 0, Links::Follow);
  ASSERT_TRUE(readOnly);
  const Status named = WriteAll(readOnly->get(), "x", path);
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().text(), "write " + path + ": Bad file descriptor");
  EXPECT_EQ(testutil::ChainErrno(named.error()), EBADF);
  const Status unnamed = WriteAll(readOnly->get(), "x", {});
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error().text(), "write: Bad file descriptor");
  EXPECT_TRUE(WriteAll(readOnly->get(), "", path));  // nothing to write: no call at all
}

TEST(Files, WriteNewFileCreatesOnlyNewFiles) {
  ScopedUmask mask(022);
  TempDir dir;
  ASSERT_TRUE(WriteNewFile(dir.path("1.json.tmp"), "[]", 0600));
  EXPECT_EQ(contentOf(dir.path("1.json.tmp")), "[]");
  EXPECT_EQ(modeOf(dir.path("1.json.tmp")), 0600u);

  const Status again = WriteNewFile(dir.path("1.json.tmp"), "other", 0600);
  // A name already taken fails with the Exist kind, and the bytes under it stay those of the first
  // call.
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(Errc::Exist));
  EXPECT_EQ(contentOf(dir.path("1.json.tmp")), "[]");

  // A dangling link at the name: its target is not created.
  ASSERT_EQ(::symlink(dir.path("elsewhere").c_str(), dir.path("2.json.tmp").c_str()), 0);
  EXPECT_FALSE(WriteNewFile(dir.path("2.json.tmp"), "[]", 0600));
  EXPECT_FALSE(Exists(dir.path("elsewhere")));
}

// A real full disk: a tiny tmpfs (64 KiB) over `mountPoint`, mounted in a private mount
// namespace of a child process so nothing outside the test sees it. `steps` runs in the child
// and returns 0, or the number of the first check that failed; kNoNamespace when the host
// gives no private mount namespace.
constexpr int kNoNamespace = 77;

// -1 means that fork or the wait failed or that a signal ended the child; it cannot be mistaken
// for an exit status, which lies between 0 and 255. The step numbers must stay clear of 77, or a
// failed check would read as a missing namespace.
template <class Steps>
int onFullDisk(const std::string& mountPoint, Steps steps) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  // The child leaves only through `_exit`. A normal return would run the rest of the test a second
  // time and let its copy of the TempDir remove the directory the parent still uses.
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0) ::_exit(kNoNamespace);
    // A new namespace starts with copies of the parent's mounts, and shared ones still pass
    // changes on to each other. Making the whole tree private first keeps the tmpfs from appearing
    // outside the child.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(kNoNamespace);
    if (::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=64k") != 0) ::_exit(kNoNamespace);
    ::_exit(steps());
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// More than the tmpfs holds: the data write fails half-way, after a first part was written.
const std::string kDoesNotFit(512 * 1024, 'x');

// Wants both the errno in the chain and the words in the text, so the cause stays visible to code
// and to a reader of the log.
bool failedForFullDisk(const Status& s) {
  return !s && testutil::ChainErrno(s.error()) == ENOSPC &&
         s.error().text().find("No space left on device") != std::string::npos;
}

// Whether `name` is all that `dir` holds.
bool onlyEntryIs(const std::string& dir, std::string_view name) {
  // A failed listing counts as false, and the size is checked before `front()`, which must not be
  // called on an empty vector.
  StatusOr<std::vector<DirEntry>> entries = ListDir(dir);
  return entries && entries->size() == 1 && entries->front().name == name;
}

TEST(Files, AFullFileSystemLeavesOldContentWholeAndNoPartialFile) {
  TempDir dir;
  // Checks return a number instead of using EXPECT, because a failure recorded in the child's
  // memory would not reach the parent. The number tells which check stopped the run.
  const int failedStep = onFullDisk(dir.path(), [&] {
    const std::string path = dir.path("log.state.json");
    if (!ReplaceFile(path, "the old, whole content", 0600)) return 1;
    // 512 KiB cannot fit in a 64 KiB file system, so the write breaks off part way. The old
    // content must survive because it is only given up by a rename once the new file is complete.
    if (!failedForFullDisk(ReplaceFile(path, kDoesNotFit, 0600))) return 2;
    StatusOr<std::string> content = ReadFile(path, kMaxSmallFileBytes);
    if (!content || *content != "the old, whole content") return 3;
    if (!onlyEntryIs(dir.path(), "log.state.json")) return 4;  // no temporary file either
    // A new file that does not fit is not left behind half-written.
    if (!failedForFullDisk(WriteNewFile(dir.path("1.json.tmp"), kDoesNotFit, 0600))) return 5;
    if (!onlyEntryIs(dir.path(), "log.state.json")) return 6;
    return 0;
  });
  // A host that allows no private mount namespace says nothing about the file helpers, so the test
  // is skipped there; other non-zero results are failures.
  if (failedStep == kNoNamespace) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(failedStep, 0) << "step " << failedStep << " failed";
}

TEST(Files, ReplaceFileFailuresLeaveNoTemporaryFile) {
  TempDir dir;
  const Status missingDir = ReplaceFile(dir.path("gone/agent.json"), "x", 0600);
  ASSERT_FALSE(missingDir);
  EXPECT_TRUE(missingDir.error().is(Errc::NotExist));
  // The directory is missing, so the failure comes from opening the temporary file, and that is
  // the name in the text. The comparison stops after `tmp-` and leaves the rest of the name open.
  EXPECT_TRUE(missingDir.error().text().starts_with("open " + dir.path("gone/.agent.json.tmp-")))
      << missingDir.error().text();

  ASSERT_TRUE(MakeDirs(dir.path("a-directory"), 0755));
  // A regular file cannot take a directory's place, so this must fail, and the listings below show
  // no temporary file beside the directory or inside it.
  EXPECT_FALSE(ReplaceFile(dir.path("a-directory"), "x", 0600));
  ASSERT_EQ(::symlink("loop-b", dir.path("loop-a").c_str()), 0);
  ASSERT_EQ(::symlink("loop-a", dir.path("loop-b").c_str()), 0);
  const Status loop = ReplaceFile(dir.path("loop-a"), "x", 0600);
  ASSERT_FALSE(loop);
  // The links point at each other, so following them has no end; the failure must be ELOOP and not
  // a replaced link.
  EXPECT_EQ(testutil::ChainErrno(loop.error()), ELOOP);
  EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"a-directory", "loop-a", "loop-b"}));
  EXPECT_TRUE(namesIn(dir.path("a-directory")).empty());
}

TEST(Files, CreateFileExclusiveNeverReplaces) {
  ScopedUmask mask(022);
  TempDir dir;
  const std::string path = dir.path("agent.key");
  ASSERT_TRUE(CreateFileExclusive(path, "key one", 0600));
  EXPECT_EQ(modeOf(path), 0600u);
  // The second call must fail and leave the first key alone, since replacing a private key would
  // cut it off from a certificate issued for it. The listing afterwards shows that the refused
  // attempt left nothing behind.
  const Status again = CreateFileExclusive(path, "key two", 0600);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(Errc::Exist));
  EXPECT_EQ(again.error().text(), "create " + path + ": File exists");
  EXPECT_EQ(contentOf(path), "key one");
  EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"agent.key"}));

  // A dangling link at the name is no way to make the key elsewhere.
  ASSERT_EQ(::symlink(dir.path("elsewhere.key").c_str(), dir.path("linked.key").c_str()), 0);
  EXPECT_TRUE(CreateFileExclusive(dir.path("linked.key"), "key", 0600).error().is(Errc::Exist));
  EXPECT_FALSE(std::filesystem::exists(dir.path("elsewhere.key")));
}

TEST(Files, MakeDirsLikeMkdirP) {
  ScopedUmask mask(022);
  TempDir dir;
  const std::string deep = dir.path("a/b/c/");
  // The umask of 022 takes group write away, so 0770 becomes 0750, for the parents made on the way
  // as well as for the last directory. The trailing slash adds no level.
  ASSERT_TRUE(MakeDirs(deep, 0770));
  EXPECT_EQ(modeOf(dir.path("a")), 0750u);
  EXPECT_EQ(modeOf(dir.path("a/b/c")), 0750u);
  EXPECT_TRUE(MakeDirs(dir.path("a/b"), 0700));  // existing: accepted unchanged
  EXPECT_EQ(modeOf(dir.path("a/b")), 0750u);

  ASSERT_TRUE(ReplaceFile(dir.path("file"), "x", 0600));
  const Status onFile = MakeDirs(dir.path("file"), 0700);
  ASSERT_FALSE(onFile);
  EXPECT_EQ(onFile.error().text(), "mkdir " + dir.path("file") + ": Not a directory");
  EXPECT_FALSE(MakeDirs(dir.path("file/sub"), 0700));
}

TEST(Files, ListDirSortedAndRemove) {
  TempDir dir;
  // Each file holds its own name, so the rename at the end can be recognised by content: `renamed`
  // must read `A`.
  for (const char* name : {"b", "A", "a", ".hidden"}) {
    ASSERT_TRUE(ReplaceFile(dir.path(name), name, 0600));
  }
  ASSERT_TRUE(MakeDirs(dir.path("dir"), 0700));
  ASSERT_EQ(::symlink("dir", dir.path("link").c_str()), 0);
  StatusOr<std::vector<DirEntry>> entries = ListDir(dir.path());
  ASSERT_TRUE(entries);
  std::vector<std::string> names;
  std::vector<std::string> dirs;
  std::vector<std::string> regular;
  for (const DirEntry& e : *entries) {
    names.push_back(e.name);
    if (e.isDir) dirs.push_back(e.name);
    if (e.isRegular) regular.push_back(e.name);
  }
  // The order is by byte value: the dot comes before capitals and capitals before small letters.
  // `link` is in neither of the next two lists, because an entry is described as itself and not as
  // what it points at; Stat does the opposite.
  EXPECT_EQ(names, (std::vector<std::string>{".hidden", "A", "a", "b", "dir", "link"}));
  EXPECT_EQ(dirs, (std::vector<std::string>{"dir"}));
  EXPECT_EQ(regular, (std::vector<std::string>{".hidden", "A", "a", "b"}));
  EXPECT_TRUE(ListDir(dir.path("none")).error().is(Errc::NotExist));

  // Remove also takes an empty directory. With `dir` gone, `link` points at nothing, which the
  // Exists check further down relies on.
  EXPECT_TRUE(Remove(dir.path("dir")));
  EXPECT_TRUE(Remove(dir.path("a")));
  const Status missing = Remove(dir.path("a"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(Errc::NotExist));
  // `a` is already gone and this still succeeds, while the plain Remove just above reports it as
  // missing.
  EXPECT_TRUE(RemoveIfExists(dir.path("a")));
  EXPECT_TRUE(RemoveIfExists(dir.path("b")));
  EXPECT_FALSE(Exists(dir.path("b")));
  EXPECT_FALSE(Exists(dir.path("link")));  // dangling now
  EXPECT_TRUE(Exists(dir.path("A")));

  ASSERT_TRUE(Rename(dir.path("A"), dir.path("renamed")));
  EXPECT_EQ(contentOf(dir.path("renamed")), "A");
  EXPECT_TRUE(Rename(dir.path("A"), dir.path("x")).error().is(Errc::NotExist));
}

TEST(Files, StatFollowsLinksAndTellsWhatIsThere) {
  TempDir dir;
  ASSERT_TRUE(ReplaceFile(dir.path("file"), "12345", 0600));
  ASSERT_TRUE(MakeDirs(dir.path("dir"), 0700));
  ASSERT_EQ(::symlink("dir", dir.path("dir-link").c_str()), 0);
  ASSERT_EQ(::symlink("file", dir.path("file-link").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.path("fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    bool isDir, isRegular;
    std::int64_t size;
  };
  // `file-link` must give 5, the size of the target's content; the link itself would give 4, the
  // length of `file`. A size of -1 means unchecked, as a directory's size depends on the file
  // system.
  const Case cases[] = {
      {"file", false, true, 5},      {"file-link", false, true, 5}, {"dir", true, false, -1},
      {"dir-link", true, false, -1}, {"fifo", false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StatusOr<FileInfo> info = Stat(dir.path(c.name));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->isDir, c.isDir);
    EXPECT_EQ(info->isRegular, c.isRegular);
    if (c.size >= 0) {
      EXPECT_EQ(info->size, c.size);
    }
    EXPECT_TRUE(Exists(dir.path(c.name)));
  }

  ASSERT_EQ(::symlink("nowhere", dir.path("dangling").c_str()), 0);
  for (const char* name : {"missing", "dangling"}) {
    StatusOr<FileInfo> info = Stat(dir.path(name));
    ASSERT_FALSE(info) << name;
    EXPECT_TRUE(info.error().is(Errc::NotExist)) << name;
    EXPECT_EQ(info.error().text(), "stat " + dir.path(name) + ": No such file or directory");
    EXPECT_FALSE(Exists(dir.path(name))) << name;
  }
  StatusOr<FileInfo> underAFile = Stat(dir.path("file/sub"));
  ASSERT_FALSE(underAFile);
  // A path below a regular file fails with ENOTDIR and not ENOENT, and the errno stays findable in
  // the chain.
  EXPECT_EQ(testutil::ChainErrno(underAFile.error()), ENOTDIR);
}

TEST(Files, RemoveAllRemovesLinksButNotWhatTheyPointAt) {
  TempDir dir;
  ASSERT_TRUE(MakeDirs(dir.path("tree/nested/deeper"), 0700));
  ASSERT_TRUE(ReplaceFile(dir.path("tree/top"), "t", 0600));
  ASSERT_TRUE(ReplaceFile(dir.path("tree/nested/deeper/leaf"), "l", 0600));
  ASSERT_TRUE(MakeDirs(dir.path("outside"), 0700));
  ASSERT_TRUE(ReplaceFile(dir.path("outside/kept"), "k", 0600));
  ASSERT_EQ(::symlink(dir.path("outside").c_str(), dir.path("tree/dirlink").c_str()), 0);
  ASSERT_EQ(::symlink(dir.path("outside/kept").c_str(), dir.path("tree/filelink").c_str()), 0);

  // Both links inside the tree lead to `outside`. Descending through `dirlink` would delete
  // `kept`, so a link has to be unlinked before anything asks whether it is a directory.
  ASSERT_TRUE(RemoveAll(dir.path("tree")));
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"outside"});
  EXPECT_EQ(contentOf(dir.path("outside/kept")), "k");

  // A link given as the path itself goes, its target stays.
  ASSERT_EQ(::symlink(dir.path("outside").c_str(), dir.path("rootlink").c_str()), 0);
  ASSERT_TRUE(RemoveAll(dir.path("rootlink")));
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"outside"});
  EXPECT_EQ(contentOf(dir.path("outside/kept")), "k");

  // A path that is not there counts as success, so a removal can be repeated.
  EXPECT_TRUE(RemoveAll(dir.path("missing")));
  ASSERT_TRUE(RemoveAll(dir.path("outside/kept")));  // a plain file
  EXPECT_TRUE(namesIn(dir.path("outside")).empty());
}

TEST(Files, PathHelpers) {
  struct Case {
    std::string_view dir, name, want;
  };
  // The join works on text alone and asks nothing of the file system: `a` and `..` cancel to `.`,
  // a `..` above the root is dropped, and a leading `..` in a relative path is kept because
  // nothing comes before it to cancel.
  const Case joins[] = {
      {"a//b/../c", "", "a/c"},  {"/var/lib/", "spool", "/var/lib/spool"},
      {"/", "../x", "/x"},       {"", "", "."},
      {"..", "../a", "../../a"}, {"a", "..", "."},
      {"", "name", "name"},      {"/a/./b/", "./c/", "/a/b/c"},
  };
  for (const Case& c : joins)
    EXPECT_EQ(JoinClean(c.dir, c.name), c.want) << c.dir << " + " << c.name;
  struct DirCase {
    std::string_view path, want;
  };
  // `a/b/` gives `a/b` and not `a`: the part after the last slash is empty, so the directory is
  // all that stands before it.
  const DirCase dirs[] = {
      {"/etc/quillmere/agent.json", "/etc/quillmere"},
      {"/agent.json", "/"},
      {"agent.json", "."},
      {"a/b/", "a/b"},
      {"", "."},
  };
  for (const DirCase& c : dirs) EXPECT_EQ(DirName(c.path), c.want) << c.path;
}

TEST(Files, ParentDirSplitsAtTheLastSlashWithoutCleaning) {
  // `a/../b` must give `a/..`, where cleaning would give `.`; the two are different places when
  // `a` is a link. `/agent.json` is the special case, as nothing stands before its only slash and
  // the answer is still the root.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/etc/quillmere/agent.json", "/etc/quillmere"},
      {"agent.json", "."},
      {"conf/agent.json", "conf"},
      {"/agent.json", "/"},
      {"a//b", "a/"},
      {"a/../b", "a/.."},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(ParentDir(path), want) << path;
}

}  // namespace
}  // namespace quillmere::files
