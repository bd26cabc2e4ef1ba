/*
 * Checks how errors are built, wrapped and searched, and how Status, StatusOr and the two
 * early-return macros carry them. An error is a chain: each wrap puts its text in front and keeps
 * the inner error as its cause, so kinds, errno values and payloads stay findable from the
 * outside. The macro tests run numbered steps through a small function and compare both the result
 * and the count of steps that ran. One test reads a missing file, so that an error from a real
 * system call passes through the same chain.
 */
#include "common/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <string_view>

#include "common/files.h"
#include "error_chain.h"

namespace quillmere {
namespace {

// A plain struct with no tie to Error: a payload is looked up by its type alone, which is why
// asking for `int` below finds nothing.
struct StatusPayload {
  int code;
  std::string status;
};

TEST(Error, WrapKeepsTheChainAndItsTexts) {
  const Error root("connection refused", Errc::Transport);
  const Error wrapped = Error::Wrap("send heartbeat", Error::Wrap("post /heartbeat", root));
  EXPECT_EQ(wrapped.text(), "send heartbeat: post /heartbeat: connection refused");
  // `kind()` speaks for the outermost link only, and a wrap has none of its own; `is()` searches
  // the causes as well. Code that has to recognise a wrapped failure needs `is()`.
  EXPECT_EQ(wrapped.kind(), Errc::None);
  EXPECT_TRUE(wrapped.is(Errc::Transport));
  EXPECT_FALSE(wrapped.is(Errc::Canceled));
  ASSERT_NE(wrapped.cause(), nullptr);
  ASSERT_NE(wrapped.cause()->cause(), nullptr);
  EXPECT_EQ(wrapped.cause()->cause()->text(), "connection refused");
  // Two wraps around the root make a chain of three links, and the root ends it with a null cause.
  EXPECT_EQ(wrapped.cause()->cause()->cause(), nullptr);

  // The "%v" form copies only the text: nothing of the cause is findable.
  const Error copied("report: " + root.text());
  EXPECT_FALSE(copied.is(Errc::Transport));
  EXPECT_EQ(copied.cause(), nullptr);
}

TEST(Error, PayloadFoundThroughWraps) {
  const Error status = Error::WithPayload("remote status 503 Service Unavailable",
                                          StatusPayload{503, "503 Service Unavailable"});
  const Error chain = Error::Wrap("ship logs", Error::Wrap("send batch", status));
  const StatusPayload* found = chain.find<StatusPayload>();
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->code, 503);
  EXPECT_EQ(chain.find<int>(), nullptr);
  EXPECT_EQ(Error("plain").find<StatusPayload>(), nullptr);

  // The outermost payload of a type wins.
  const Error outer = Error::WithPayload("outer", StatusPayload{401, "401 Unauthorized"});
  const Error both("sync: " + outer.text(), outer);
  EXPECT_EQ(Error::Wrap("x", both).find<StatusPayload>()->code, 401);
}

TEST(Error, SystemErrorsCarryErrnoAndKind) {
  struct Case {
    int errnum;
    Errc kind;
    const char* text;
  };
  const Case cases[] = {
      {ENOENT, Errc::NotExist, "open /etc/x: No such file or directory"},
      {EEXIST, Errc::Exist, "open /etc/x: File exists"},
      {EACCES, Errc::Permission, "open /etc/x: Permission denied"},
      {EPERM, Errc::Permission, "open /etc/x: Operation not permitted"},
      {ENOSPC, Errc::None, "open /etc/x: No space left on device"},
  };
  for (const Case& c : cases) {
    const Error e = Error::Wrap("read config", Error::FromErrno(c.errnum, "open", "/etc/x"));
    EXPECT_EQ(e.text(), std::string("read config: ") + c.text);
    EXPECT_EQ(testutil::ChainErrno(e), c.errnum);
    // The errno stays on the inner link, so the wrap itself reports 0 and ChainErrno has to walk
    // down to find it.
    EXPECT_EQ(e.sysErrno(), 0);
    EXPECT_EQ(e.cause()->kind(), c.kind) << c.text;
    // None is also the kind of a plain wrap, so asking the chain for it would say nothing about
    // the errno; ENOSPC is checked through the cause's own kind above.
    if (c.kind != Errc::None) {
      EXPECT_TRUE(e.is(c.kind)) << c.text;
    }
  }
  // Without a path the text goes straight from the operation to the reason.
  EXPECT_EQ(Error::FromErrno(EINTR, "poll").text(), "poll: Interrupted system call");
  EXPECT_EQ(testutil::ChainErrno(Error("no errno")), 0);
}

TEST(Error, MissingFileIsNotExistThroughWraps) {
  StatusOr<std::string> content =
      files::ReadFile("/nonexistent-quillmere-dir/agent.json", files::kMaxSmallFileBytes);
  ASSERT_FALSE(content);
  const Error e = Error::Wrap("load config", Error::Wrap("read config", content.error()));
  EXPECT_TRUE(e.is(Errc::NotExist));
  EXPECT_EQ(e.text(),
            "load config: read config: open /nonexistent-quillmere-dir/agent.json: No such file or "
            "directory");
}

TEST(Error, ContextErrorsAndFailHelpers) {
  EXPECT_EQ(CanceledError().text(), "context canceled");
  EXPECT_TRUE(Error::Wrap("heartbeat", CanceledError()).is(Errc::Canceled));

  const Status failed = FailWrap("save config", Error("disk full"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "save config: disk full");
  // The same helper result converts to Status or to a StatusOr of another type, so a function can
  // fail without naming its value type.
  const StatusOr<int> plain = Fail("server url is required");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error(), Error("server url is required"));
}

TEST(Status, UpdateKeepsTheFirstFailure) {
  Status status;
  // An empty argument is a success and changes nothing. Once `first` is held, neither a later
  // success nor `second` may replace it, so cleanup steps cannot hide the original failure.
  status.Update({});
  EXPECT_TRUE(status);
  status.Update(Fail(Error("first", Errc::NotExist)));
  status.Update({});
  status.Update(Fail("second"));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), "first");
  EXPECT_TRUE(status.error().is(Errc::NotExist));
}

// Steps that each fail when told to, and count how often they ran, so a test sees both what
// a macro returned and which steps it let run.
struct Steps {
  int ran = 0;
  // Reads `ran` after the calling step has raised it, so a text carries the step's own number: the
  // third step yields `v3`.
  std::string numbered(std::string_view what) const {
    std::string text(what);
    text += std::to_string(ran);
    return text;
  }
  Status check(bool fail) {
    // Counted before the failure is decided, so a step that fails still counts as run.
    ++ran;
    if (fail) return Fail(Error(numbered("step ") + " failed", Errc::NotExist));
    return {};
  }
  StatusOr<std::string> value(bool fail) {
    ++ran;
    if (fail) return Fail(Error(numbered("value ") + " failed", Errc::Decode));
    return numbered("v");
  }
};

// Two checks then two values, one declared and one assigned, in one scope: the failure of
// the first step that fails, unchanged, or the values joined.
StatusOr<std::string> runSteps(Steps& steps, int failing) {
  // Steps are numbered from 1, so a `failing` of 0 lets all four pass.
  RETURN_IF_ERROR(steps.check(failing == 1));
  RETURN_IF_ERROR(steps.check(failing == 2));
  ASSIGN_OR_RETURN(std::string first, steps.value(failing == 3));
  std::string second = "unset";
  // Assigns to a variable that already exists; if the macro declared a new one instead, `unset`
  // would turn up in the result.
  ASSIGN_OR_RETURN(second, steps.value(failing == 4));
  return first + "+" + second;
}

TEST(ErrorMacros, ReturnTheFirstFailureUnchangedAndRunNothingAfterIt) {
  struct Case {
    int failing;
    int ran;
    std::string text;  // the failure's, or the value
    Errc kind;
  };
  // With `failing` 3 both checks pass, the first value fails as step 3, and the count stops at 3
  // because the fourth step is not reached. The kind differs between checks and values, which
  // shows that the error came through as it was.
  const Case cases[] = {
      {0, 4, "v3+v4", Errc::None},
      {1, 1, "step 1 failed", Errc::NotExist},
      {2, 2, "step 2 failed", Errc::NotExist},
      {3, 3, "value 3 failed", Errc::Decode},
      {4, 4, "value 4 failed", Errc::Decode},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    Steps steps;
    const StatusOr<std::string> got = runSteps(steps, c.failing);
    EXPECT_EQ(steps.ran, c.ran);
    if (c.failing == 0) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, c.text);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.text);
      EXPECT_TRUE(got.error().is(c.kind));
    }
  }
}

// In a function that returns Status, and with a value that can only be moved.
Status moveOnly(StatusOr<std::unique_ptr<int>> in, int& out) {
  // A unique_ptr cannot be copied, so this compiles only if the macro moves the value out. The
  // failure also has to cross from a StatusOr to a plain Status.
  ASSIGN_OR_RETURN(std::unique_ptr<int> p, std::move(in));
  out = *p;
  return {};
}

TEST(ErrorMacros, AssignMovesTheValueInAStatusFunction) {
  int out = 0;
  EXPECT_TRUE(moveOnly(std::make_unique<int>(7), out));
  EXPECT_EQ(out, 7);
  const Status failed = moveOnly(Fail(Error::Wrap("open", Error("gone", Errc::NotExist))), out);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "open: gone");
  EXPECT_TRUE(failed.error().is(Errc::NotExist));
}

}  // namespace
}  // namespace quillmere
