// One account reconciliation of 1000 listed users whose tools are no-op programs, against
// spawning the same tools the same number of times directly, in the same run. The ratio
// shows what the agent adds beyond the tools it must run (the goal is at most 1.15): the
// passwd scans, the authorized_keys writes and the state file.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "accounts/internal.h"
#include "common/process.h"

namespace {

using namespace quillmere;
namespace fs = std::filesystem;

constexpr int kUsers = 1000;
constexpr const char* kShell = "/bin/bash";

struct Host {
  Host() {
    char tmpl[] = "/tmp/accounts-bench-XXXXXX";
    root = ::mkdtemp(tmpl);
    paths = accounts::HostPaths::Under(root);
    fs::create_directories(root + "/bin");
    fs::create_directories(root + "/etc");
    for (const char* tool : {"id", "useradd", "usermod", "chage", "groupadd"}) {
      fs::create_symlink("/bin/true", root + "/bin/" + tool);
    }
    std::ofstream passwd(paths.passwd);
    passwd << "root:x:0:0:root:/root:/bin/bash\n";
    for (int i = 0; i < kUsers; ++i) {
      std::string name = "user_" + std::to_string(i);
      // An unprivileged owner when run as root, else our own, so the chown calls succeed.
      long uid = ::geteuid() == 0 ? 10000 + i : static_cast<long>(::geteuid());
      passwd << name << ":x:" << uid << ":" << uid << "::" << root << "/home/" << name
             << ":/bin/bash\n";
      accounts::AccessUser user;
      user.UserID = i + 1;
      user.Username = name;
      user.SystemUsername = name;
      users.push_back(user);
    }
    std::ofstream(paths.group) << "root:x:0:\nquillmere:x:999:\n";
    std::ofstream(paths.loginDefs) << "UID_MIN 1000\n";
    policy.UsernameTemplate = "{{username}}_{{user_id}}";
    policy.DefaultShell = kShell;
  }
  ~Host() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  std::string root;
  accounts::HostPaths paths;
  std::vector<accounts::AccessUser> users;
  config::AccountPolicy policy;
};

// The no-op tools first and alone on PATH while alive.
class PathOverride {
 public:
  explicit PathOverride(const std::string& dir) {
    if (const char* old = std::getenv("PATH")) old_ = old;
    ::setenv("PATH", dir.c_str(), 1);
  }
  ~PathOverride() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

// The commands one Sync runs for an existing account with a shell configured.
bool spawnDirectly(const std::vector<accounts::AccessUser>& users) {
  bool ok = true;
  for (const accounts::AccessUser& user : users) {
    const std::string& name = user.SystemUsername;
    const std::vector<std::string> commands[] = {
        {"id", "-u", name},          {"usermod", "-a", "-G", accounts::kManagedGroup, name},
        {"usermod", "-L", name},     {"usermod", "-s", kShell, name},
        {"chage", "-E", "-1", name},
    };
    for (const std::vector<std::string>& argv : commands) {
      StatusOr<int> status = process::Run(argv);
      ok = ok && status && *status == 0;
    }
  }
  return ok;
}

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

void BM_SyncVersusDirectSpawns(benchmark::State& state) {
  Host host;
  PathOverride path(host.root + "/bin");
  const std::string stateDir = host.root + "/state";
  auto sync = [&] {
    return accounts::syncWith(Context::Background(), host.policy, stateDir, host.users, host.paths);
  };
  // The first run creates the homes and .ssh directories; the timed runs are steady state.
  if (auto [result, status] = sync(); !status || result.Applied != kUsers) {
    state.SkipWithError(status ? "not every account was applied" : status.error().text().c_str());
    return;
  }
  double syncTime = 0;
  double spawnTime = 0;
  bool ok = true;
  // The two runs take turns going first, so a drift of the machine's load hits both alike.
  bool spawnFirst = true;
  for (auto _ : state) {
    double spawn = 0;
    auto timeSpawns = [&] {
      auto t0 = std::chrono::steady_clock::now();
      ok = spawnDirectly(host.users) && ok;
      spawn = seconds(std::chrono::steady_clock::now() - t0);
    };
    if (spawnFirst) timeSpawns();
    auto t0 = std::chrono::steady_clock::now();
    auto [result, status] = sync();
    double synced = seconds(std::chrono::steady_clock::now() - t0);
    if (!spawnFirst) timeSpawns();
    spawnFirst = !spawnFirst;
    ok = ok && status && result.Applied == kUsers;
    spawnTime += spawn;
    syncTime += synced;
    state.SetIterationTime(synced);
  }
  if (!ok) {
    state.SkipWithError("a tool or a sync failed");
    return;
  }
  const double perUser = 1e6 / (static_cast<double>(state.iterations()) * kUsers);
  state.counters["sync_us_per_user"] = syncTime * perUser;
  state.counters["spawn_us_per_user"] = spawnTime * perUser;
  state.counters["ratio"] = syncTime / spawnTime;
}
BENCHMARK(BM_SyncVersusDirectSpawns)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(4);

}  // namespace

BENCHMARK_MAIN();
