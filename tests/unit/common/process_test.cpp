/*
 * Runs real child processes through process::Run and RunChecked and looks at what they saw and how
 * they ended. SetUp writes small shell scripts into a private directory at the front of PATH. As a
 * child's standard streams go to /dev/null, most scripts leave their findings in a file that
 * output() reads back. The tests for the time limit and the stop request use such a file to learn
 * the pid of a grandchild, then check that it dies too.
 */
#include "common/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "temp_dir.h"

namespace quillmere::process {
namespace {

using namespace std::chrono_literals;

// Tiny tools in a private directory put first on PATH; each writes what it sees into the
// file named by its first argument.
class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* path = std::getenv("PATH");
    // Copied into a string at once, because the setenv below may invalidate the pointer getenv
    // returned.
    oldPath_ = path != nullptr ? path : "";
    ::setenv("PATH", (dir_.path() + ":" + oldPath_).c_str(), 1);
    tool("exit-with", R"(exit "$1")");
    // The shift drops the output path, then printf puts each argument on a line of its own, so a
    // split, joined or lost argument changes the file.
    tool("args", R"(out=$1; shift; printf '%s\n' "$@" > "$out")");
    tool("env-dump", R"(env > "$1")");
    // $$ remains the pid of the script even inside $(...), so the links show the script's own
    // descriptors and not the pipe that the substitution uses as standard output.
    tool("fd-check",
         "in=$(readlink /proc/$$/fd/0); out=$(readlink /proc/$$/fd/1); "
         "err=$(readlink /proc/$$/fd/2)\n"
         "if [ -e /proc/$$/fd/$2 ]; then extra=open; else extra=closed; fi\n"
         R"(echo "$in $out $err $extra" > "$1")");
    // exec turns the started process itself into grep, so the masks read are those the child was
    // given.
    tool("signals", R"(exec grep -E '^Sig(Blk|Ign):' /proc/self/status > "$1")");
    // The sleep is the grandchild: $! is its pid, and wait keeps the script alive so that both are
    // running when the kill comes.
    tool("sleeper", R"(sleep 60 & echo $! > "$1"; wait)");
    tool("self-kill", R"(kill -TERM $$)");
  }
  void TearDown() override { ::setenv("PATH", oldPath_.c_str(), 1); }

  void tool(const std::string& name, const std::string& body) {
    const std::string path = dir_.path(name);
    // The stream is a temporary that closes at the end of this statement. The script is thus fully
    // written before it is run, and no open write descriptor makes the kernel refuse to execute
    // it.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  }

  // Returns an empty string while the file doesn't exist, which lets a test poll it until a tool
  // has written something.
  std::string output(const std::string& name = "out") {
    std::ifstream in(dir_.path(name));
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
  }

  test::TempDir dir_;
  std::string oldPath_;
};

TEST_F(ProcessTest, ExitStatus) {
  // Run returns any exit status as a plain value, up to 255, the largest there is; RunChecked
  // turns a nonzero one into an error.
  for (int status : {0, 1, 9, 255}) {
    StatusOr<int> r = process::Run({"exit-with", std::to_string(status)});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, status);
  }
  EXPECT_TRUE(RunChecked({"exit-with", "0"}));
  const Status failed = RunChecked({"exit-with", "9"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "exit status 9");
  EXPECT_TRUE(failed.error().is(Errc::ExitStatus));
}

TEST_F(ProcessTest, ArgumentsPassLiterallyWithoutAShell) {
  const std::string out = dir_.path("out");
  ASSERT_TRUE(RunChecked({"args", out, "two words", "$(touch pwned)", "a;b", ""}));
  // Each argument arrives unexpanded, and the final empty one shows as the blank line at the end.
  EXPECT_EQ(output(), "two words\n$(touch pwned)\na;b\n\n");
  EXPECT_FALSE(std::ifstream(dir_.path("pwned")).good());
}

TEST_F(ProcessTest, StartFailures) {
  StatusOr<int> missing = process::Run({"no-such-tool-quillmere"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "start no-such-tool-quillmere: No such file or directory");
  EXPECT_TRUE(missing.error().is(Errc::NotExist));

  // A newly created file has no execute permission, so the tool is found on PATH but can't be
  // started, which gives a different error from a missing one.
  std::ofstream(dir_.path("not-executable")) << "#!/bin/sh\n";
  StatusOr<int> denied = process::Run({"not-executable"});
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().text(), "start not-executable: Permission denied");

  EXPECT_FALSE(process::Run({}));
  // A tool that never started must not look like one that ran and failed, so the error kind
  // differs from that of a nonzero exit.
  EXPECT_FALSE(RunChecked({"no-such-tool-quillmere"}).error().is(Errc::ExitStatus));
}

TEST(Getenv, UnsetAndEmptyReadAlikeAndValuesAreKeptAsTheyAre) {
  ::unsetenv("QUILLMERE_TEST_GETENV");
  EXPECT_EQ(Getenv("QUILLMERE_TEST_GETENV"), "");
  ::setenv("QUILLMERE_TEST_GETENV", "", 1);
  EXPECT_EQ(Getenv("QUILLMERE_TEST_GETENV"), "");
  ::setenv("QUILLMERE_TEST_GETENV", " a b ", 1);
  EXPECT_EQ(Getenv("QUILLMERE_TEST_GETENV"), " a b ");
  ::unsetenv("QUILLMERE_TEST_GETENV");
}

TEST_F(ProcessTest, SecretsStayOutOfTheChildEnvironment) {
  ::setenv("QUILLMERE_ENROLL_TOKEN", "enroll-secret", 1);
  ::setenv("QUILLMERE_AGENT_API_TOKEN", "api-secret", 1);
  ::setenv("QUILLMERE_ENROLL_TOKEN_FILE", "kept-1", 1);
  ::setenv("QUILLMERE_SERVER_URL", "kept-2", 1);
  // The result is kept and checked after the variables are gone: an ASSERT leaves the test at once
  // and would let them leak into later tests.
  const Status s = RunChecked({"env-dump", dir_.path("out")});
  ::unsetenv("QUILLMERE_ENROLL_TOKEN");
  ::unsetenv("QUILLMERE_AGENT_API_TOKEN");
  ::unsetenv("QUILLMERE_ENROLL_TOKEN_FILE");
  ::unsetenv("QUILLMERE_SERVER_URL");
  ASSERT_TRUE(s) << s.error().text();
  const std::string env = output();
  EXPECT_EQ(env.find("secret"), std::string::npos) << env;
  // This name begins with that of a removed variable, so the filter has to compare whole names,
  // not prefixes.
  EXPECT_NE(env.find("QUILLMERE_ENROLL_TOKEN_FILE=kept-1\n"), std::string::npos);
  EXPECT_NE(env.find("QUILLMERE_SERVER_URL=kept-2\n"), std::string::npos);
  EXPECT_NE(env.find("PATH=" + dir_.path() + ":"), std::string::npos);
}

TEST_F(ProcessTest, StandardStreamsOnDevNullAndOtherDescriptorsClosed) {
  const int leaked = ::open("/dev/zero", O_RDONLY);  // deliberately not close-on-exec
  ASSERT_GE(leaked, 0);
  // dup2 clears close-on-exec on the copy, so descriptor 57 would stay open in the child unless
  // Run closes it. The fixed number lets the script look for exactly this one.
  const int high = ::dup2(leaked, 57);
  ::close(leaked);
  ASSERT_EQ(high, 57);
  const Status s = RunChecked({"fd-check", dir_.path("out"), "57"});
  ::close(high);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(output(), "/dev/null /dev/null /dev/null closed\n");
}

TEST_F(ProcessTest, ChildGetsEmptyMaskAndDefaultDispositions) {
  // Blocked signals and ignored dispositions both survive exec, so each is set up here with a
  // signal of its own: SIGUSR1 is blocked, SIGUSR2 and SIGPIPE are ignored.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGUSR2, &ignore, &previous);
  // The agent ignores SIGPIPE for its whole life; its tools must not inherit that.
  struct sigaction previousPipe {};
  ::sigaction(SIGPIPE, &ignore, &previousPipe);
  const Status s = RunChecked({"signals", dir_.path("out")});
  ::sigaction(SIGPIPE, &previousPipe, nullptr);
  ::sigaction(SIGUSR2, &previous, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(s) << s.error().text();
  // Signals 1-31 only: the C library keeps its own internal real-time signals.
  std::istringstream lines(output());
  std::string name;
  std::string blocked;
  std::string ignored;
  // The kernel lists SigBlk before SigIgn, so the two masks arrive in this order; `name` merely
  // swallows the labels.
  lines >> name >> blocked >> name >> ignored;
  EXPECT_EQ(std::stoull(blocked, nullptr, 16), 0u) << blocked;
  // Signal n is bit n-1 of the hexadecimal mask, so 0x7fffffff keeps signals 1 to 31. An inherited
  // SIGPIPE, number 13, would show as 0x1000.
  EXPECT_EQ(std::stoull(ignored, nullptr, 16) & 0x7fffffffu, 0u) << ignored;
}

// Running, as opposed to gone or a zombie waiting for whoever adopted it.
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string content;
  if (!std::getline(stat, content)) return false;
  // The line reads "pid (name) state ...", and the name may itself contain spaces or brackets. The
  // last ")" is therefore the one to look for, and the state letter stands two characters after
  // it.
  const std::size_t end = content.rfind(')');
  return end != std::string::npos && end + 2 < content.size() && content[end + 2] != 'Z' &&
         content[end + 2] != 'X';
}

// A kill reaches a grandchild asynchronously: whether `pid` still runs once it had `grace`
// to die.
bool stillRunningAfter(pid_t pid, std::chrono::milliseconds grace) {
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (running(pid) && std::chrono::steady_clock::now() < deadline) ::usleep(10000);
  return running(pid);
}

TEST_F(ProcessTest, TimeLimitKillsTheChildAndWhatItStarted) {
  const auto start = std::chrono::steady_clock::now();
  // The limit also has to leave the script time to start its sleep and write down the pid, which
  // is needed below.
  StatusOr<int> r = process::Run({"sleeper", dir_.path("out")}, 1500ms);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "sleeper: killed after 1.5s time limit");
  EXPECT_GE(elapsed, 1500ms);
  // Far below the 60 seconds of the sleep, so Run can't have simply waited for it to finish.
  EXPECT_LT(elapsed, 20s);
  const std::string grandchild = output();
  ASSERT_FALSE(grandchild.empty()) << "the tool did not start its own child in time";
  const pid_t pid = std::stoi(grandchild);
  EXPECT_FALSE(stillRunningAfter(pid, 10s)) << "pid " << pid << " survived";
  // A tool that ends within its limit is left alone; an error would turn into -1 and fail the
  // comparison.
  EXPECT_EQ(process::Run({"exit-with", "0"}, 5s).value_or(-1), 0);
}

TEST_F(ProcessTest, StopRequestKillsTheChildAndWhatItStarted) {
  Context ctx;
  std::thread stopper([&] {
    // Waits for the pid to appear, so that the stop arrives while the tool is running. The
    // deadline lets the thread end even if the tool never writes.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (output().empty() && std::chrono::steady_clock::now() < deadline) ::usleep(10000);
    ctx.cancel();
  });
  // The limit of 120 seconds outlasts the 60 second sleep, so the early end can't come from the
  // time limit.
  StatusOr<int> r = process::Run(ctx, {"sleeper", dir_.path("out")}, 120s);
  // Joined before the first ASSERT, because leaving the test with a joinable thread would
  // terminate the program.
  stopper.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(Errc::Canceled)) << r.error().text();
  const std::string grandchild = output();
  ASSERT_FALSE(grandchild.empty()) << "the tool did not start its own child in time";
  const pid_t pid = std::stoi(grandchild);
  EXPECT_FALSE(stillRunningAfter(pid, 10s)) << "pid " << pid << " survived";
}

TEST_F(ProcessTest, StoppedContextStartsNothing) {
  Context ctx;
  ctx.cancel();
  StatusOr<int> r = process::Run(ctx, {"args", dir_.path("out"), "x"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(Errc::Canceled)) << r.error().text();
  // The tool would have created this file, so its absence shows that nothing ran.
  EXPECT_FALSE(std::ifstream(dir_.path("out")).good());
}

TEST_F(ProcessTest, DeathBySignal) {
  // Death by a signal is an error naming the signal, not a status the caller could confuse with an
  // exit code.
  StatusOr<int> r = process::Run({"self-kill"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "signal: terminated");
}

}  // namespace
}  // namespace quillmere::process
