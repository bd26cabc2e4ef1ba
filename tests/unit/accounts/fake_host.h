// A host for one test, inside a temporary directory: passwd, group and login.defs fixtures,
// an ssh directory, homes, and recording fakes of the account and service tools first (and
// alone) on PATH. Each fake appends its command line to a log, sends SIGTERM to the test
// process when a stop rule matches, and exits with the status of the first matching rule;
// without one, `id` answers from the passwd fixture, `useradd` and `groupadd` add their entry
// to the fixtures, and everything else succeeds.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/internal.h"

namespace quillmere::accounts::test {

// The owner of created accounts: an unprivileged ID when the tests run as root, else the
// tests' own, so the chown calls succeed either way.
inline std::int64_t testUid() { return ::geteuid() == 0 ? 3000 : ::geteuid(); }

struct PolicyOptions {
  std::string shell = "";
  bool createHome = false;
  bool lockOnRevoke = false;
  std::string usernameTemplate = "{{username}}_{{user_id}}";
};
inline config::AccountPolicy makePolicy(PolicyOptions o) {
  config::AccountPolicy policy;
  policy.UsernameTemplate = o.usernameTemplate;
  policy.DefaultShell = o.shell;
  policy.CreateHome = o.createHome;
  policy.LockOnRevoke = o.lockOnRevoke;
  return policy;
}

inline void writeText(const std::string& path, std::string_view text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  ASSERT_TRUE(out.good()) << path;
}

inline std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class FakeHost {
 public:
  static constexpr std::string_view kTools[] = {"id",       "useradd",   "usermod", "chage",
                                                "groupadd", "systemctl", "service"};

  FakeHost() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/accounts-test-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    root_ = pattern;
    paths_ = HostPaths::Under(root_);
    writeText(paths_.passwd, "root:x:0:0:root:" + root_ + "/root:/bin/bash\n");
    writeText(paths_.group, "root:x:0:\nquillmere:x:999:\n");
    writeText(paths_.loginDefs, "UID_MIN\t\t\t 1000\n");
    std::filesystem::create_directories(paths_.dropInDir);
    std::filesystem::create_directories(root_ + "/home");
    for (std::string_view tool : kTools) installTool(tool);
    if (const char* old = std::getenv("PATH")) oldPath_ = old;
    ::setenv("PATH", bin().c_str(), 1);
  }
  ~FakeHost() {
    ::setenv("PATH", oldPath_.c_str(), 1);
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;

  const std::string& root() const { return root_; }
  const HostPaths& paths() const { return paths_; }
  std::string bin() const { return root_ + "/bin"; }
  std::string home(std::string_view name) const { return root_ + "/home/" + std::string(name); }

  // A passwd entry with its home below the fixture.
  void addUser(std::string_view name, std::int64_t uid, std::string_view shell = "/bin/sh") {
    std::ofstream(paths_.passwd, std::ios::app)
        << name << ":x:" << uid << ":" << uid << "::" << home(name) << ":" << shell << "\n";
  }
  // A shadow entry: the fixture has no shadow file until the first one (a host whose shadow
  // cannot be read, so every tool runs as it always did).
  void addShadow(std::string_view name, std::string_view hash, std::string_view expiry) {
    std::ofstream(paths_.shadow, std::ios::app)
        << name << ":" << hash << ":19000:0:99999:7::" << expiry << ":\n";
  }
  // The managed group with exactly these members (a comma-separated list).
  void setManagedMembers(std::string_view members) {
    writeText(paths_.group, "root:x:0:\nquillmere:x:999:" + std::string(members) + "\n");
  }
  // An account already in the certificate-only state: in passwd with `shell`, its password
  // locked and no expiry in shadow. The caller lists it in the managed group.
  void addConvergedUser(std::string_view name, std::int64_t uid, std::string_view shell) {
    addUser(name, uid, shell);
    addShadow(name, "!$y$j9T$salt$hash", "");
  }

  // The fakes whose command line matches the shell pattern exit with `status`.
  void failWhen(std::string_view pattern, int status) {
    std::ofstream(root_ + "/rules", std::ios::app) << pattern << '\t' << status << '\n';
  }
  // The fakes whose command line matches send SIGTERM to the test process, then go on as
  // usual: a stop request that arrives while that tool runs.
  void stopWhen(std::string_view pattern) {
    std::ofstream(root_ + "/stops", std::ios::app) << pattern << '\n';
  }
  void removeTool(std::string_view tool) {
    std::filesystem::remove(bin() + "/" + std::string(tool));
  }

  // The recorded command lines, in order.
  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    std::istringstream in(readText(root_ + "/calls.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  void clearCalls() const { std::filesystem::remove(root_ + "/calls.log"); }

 private:
  void installTool(std::string_view tool) {
    std::string script = R"(#!/bin/sh
PATH=/usr/bin:/bin
root='@ROOT@'
tool=${0##*/}
line=$tool
for a in "$@"; do line="$line $a"; done
printf '%s\n' "$line" >> "$root/calls.log"
if [ -f "$root/stops" ]; then
  while IFS= read -r pat; do
    case "$line" in $pat) kill -TERM "$PPID";; esac
  done < "$root/stops"
fi
if [ -f "$root/rules" ]; then
  while IFS='	' read -r pat st; do
    case "$line" in $pat) exit "$st";; esac
  done < "$root/rules"
fi
for last in "$@"; do :; done
case $tool in
  id) grep -q "^$last:" "$root/etc/passwd"; exit $? ;;
  useradd) printf '%s:x:@UID@:@UID@::%s:/bin/sh\n' "$last" "$root/home/$last" >> "$root/etc/passwd" ;;
  groupadd) printf '%s:x:999:\n' "$last" >> "$root/etc/group" ;;
esac
exit 0
)";
    replace(script, "@ROOT@", root_);
    replace(script, "@UID@", std::to_string(testUid()));
    std::string path = bin() + "/" + std::string(tool);
    writeText(path, script);
    std::filesystem::permissions(path, std::filesystem::perms(0755));
  }

  static void replace(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at; (at = text.find(from)) != std::string::npos;) {
      text.replace(at, from.size(), to);
    }
  }

  std::string root_;
  HostPaths paths_;
  std::string oldPath_;
};

}  // namespace quillmere::accounts::test
