// The collection pass, timed beside its floors in the same run:
//  - a file pass over the 1 MiB first-read window of an auth log with the syslog parser,
//    beside splitting the same bytes into lines with memchr;
//  - a file pass that finds nothing new, as most cycles do, for a local source and for a
//    server-named one (resolved and checked against its roots, its head compared);
//  - a journal pass over 100 000 real entries (events encoded into the batch), beside what an
//    operator would run (`journalctl -r -o export`) and a bare walk through the same loaded
//    library that reads cursor, timestamps and every field and nothing else.
// The journal is generated with systemd-journal-remote into a temporary directory and opened
// by directory; the host's journal is not touched. The ratios are printed at the end.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "common/context.h"
#include "journal_walk.h"
#include "logs/collector.h"
#include "logs/file/file_source.h"
#include "logs/journal.h"
#include "logs/source_config.h"

namespace {

using namespace quillmere;
namespace fs = std::filesystem;

constexpr int kJournalEntries = 100000;
constexpr const char* kJournalRemote = "/lib/systemd/systemd-journal-remote";

// Lines as an auth log holds them, about 100 bytes each.
const std::vector<std::string> kAuthLines = {
    "Dec 22 15:14:34 web-1 sshd[4321]: Accepted publickey for alice from 192.0.2.10 port 52144 "
    "ssh2: ED25519-CERT",
    "Dec 22 15:14:35 web-1 sshd[4321]: pam_unix(sshd:session): session opened for user alice(uid="
    "1001) by (uid=0)",
    "Dec 22 15:14:40 web-1 sshd[4400]: Failed password for invalid user admin from 198.51.100.23 "
    "port 40112 ssh2",
    "Dec 22 15:14:41 web-1 sshd[4400]: Connection closed by invalid user admin 198.51.100.23 port "
    "40112 [preauth]",
    "Dec 22 15:15:02 web-1 sudo:    alice : TTY=pts/0 ; PWD=/home/alice ; USER=root ; COMMAND=/usr/"
    "bin/id",
    "Dec 22 15:16:10 web-1 sshd[4321]: pam_unix(sshd:session): session closed for user alice",
};

struct TempDir {
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "collect-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    path = tmpl;
  }
  ~TempDir() { fs::remove_all(path); }
  std::string path;
};

TempDir& workDir() {
  static TempDir dir;
  return dir;
}

// An auth log of twice the window, so that a first read takes exactly its last 1 MiB.
const std::string& authLog() {
  static const std::string path = [] {
    std::string p = workDir().path + "/auth.log";
    std::ofstream out(p, std::ios::binary);
    std::size_t size = 0;
    for (std::size_t i = 0; size < 2 * logs::kFirstReadWindow; ++i) {
      const std::string& line = kAuthLines[i % kAuthLines.size()];
      out << line << '\n';
      size += line.size() + 1;
    }
    return p;
  }();
  return path;
}

std::string windowBytes() {
  std::ifstream in(authLog(), std::ios::binary);
  in.seekg(-logs::kFirstReadWindow, std::ios::end);
  std::string bytes(logs::kFirstReadWindow, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

void BM_FilePass(benchmark::State& state) {
  logs::SourceConfig source;
  source.Kind = "file";
  source.FilePath = authLog();
  source.Parser = "syslog";
  source.Category = "auth";
  const logs::Collector collector = logs::Collector::Real();
  Context ctx;
  std::size_t lines = 0;
  for (auto _ : state) {
    logs::CollectResult got = collector.Collect(ctx, 1000000, {source}, {});
    if (got.err) state.SkipWithError(got.err->text().c_str());
    lines += got.events.size();
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * logs::kFirstReadWindow);
  state.counters["lines/s"] =
      benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FilePass)->Unit(benchmark::kMillisecond);

// Arg 0: a local source; 1: a server-named one held to the log's directory.
void BM_FileIdlePass(benchmark::State& state) {
  logs::SourceConfig source;
  source.Kind = "file";
  source.FilePath = authLog();
  source.Parser = "syslog";
  if (state.range(0) == 1) source.FileRoots = std::vector<std::string>{workDir().path};
  const logs::Collector collector = logs::Collector::Real();
  Context ctx;
  const logs::CollectResult first = collector.Collect(ctx, 1000000, {source}, {});
  if (first.err) state.SkipWithError(first.err->text().c_str());
  for (auto _ : state) {
    logs::CollectResult got = collector.Collect(ctx, 1000000, {source}, first.state);
    if (got.err || !got.events.empty()) state.SkipWithError("the idle pass read something");
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_FileIdlePass)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_FileLineSplitFloor(benchmark::State& state) {
  const std::string bytes = windowBytes();
  std::size_t lines = 0;
  for (auto _ : state) {
    const char* p = bytes.data();
    const char* end = p + bytes.size();
    while (const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p))) {
      ++lines;
      p = static_cast<const char*>(nl) + 1;
    }
    benchmark::DoNotOptimize(p);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(bytes.size()));
  state.counters["lines/s"] =
      benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FileLineSplitFloor)->Unit(benchmark::kMillisecond);

// 100 000 entries of 12 fields, a quarter of them sshd logins, written once per process.
const std::string& journalDir() {
  static const std::string dir = []() -> std::string {
    if (::access(kJournalRemote, X_OK) != 0) return "";
    std::string d = workDir().path + "/journal";
    fs::create_directories(d);
    std::string command =
        std::string(kJournalRemote) + " --output=" + d + "/system.journal - 2>/dev/null";
    FILE* p = ::popen(command.c_str(), "w");
    if (p == nullptr) return "";
    const std::uint64_t realtime = 1766416474000000ULL;
    for (int i = 0; i < kJournalEntries; ++i) {
      const bool ssh = i % 4 == 0;
      std::fprintf(p,
                   "__REALTIME_TIMESTAMP=%llu\n__MONOTONIC_TIMESTAMP=%d\n"
                   "_BOOT_ID=c6613c60ae934b0ab39f05aa0a2c4592\n"
                   "MESSAGE=%s %d\nSYSLOG_IDENTIFIER=%s\n_PID=%d\n_SYSTEMD_UNIT=%s\n"
                   "PRIORITY=6\n_HOSTNAME=web-1\n_TRANSPORT=syslog\n_COMM=%s\n_EXE=/usr/sbin/%s\n"
                   "_UID=0\n_GID=0\n\n",
                   static_cast<unsigned long long>(realtime + static_cast<std::uint64_t>(i)),
                   1000000 + i,
                   ssh ? "Accepted publickey for alice from 192.0.2.10 port 52144 ssh2 seq"
                       : "pam_unix(cron:session): session closed for user root seq",
                   i, ssh ? "sshd" : "CRON", 4000 + i % 1000, ssh ? "ssh.service" : "cron.service",
                   ssh ? "sshd" : "cron", ssh ? "sshd" : "cron");
    }
    if (::pclose(p) != 0) return "";
    return d;
  }();
  return dir;
}

void BM_JournalPass(benchmark::State& state) {
  if (journalDir().empty()) return state.SkipWithError("no journal (systemd-journal-remote)");
  logs::Collector collector = logs::Collector::Real();
  collector.openJournal = [] {
    return logs::OpenJournalDirectory(journalDir(), logs::SystemJournalLibrary());
  };
  logs::SourceConfig source;
  source.Kind = "journal";
  Context ctx;
  std::size_t events = 0;
  for (auto _ : state) {
    logs::CollectResult got = collector.Collect(ctx, kJournalEntries, {source}, {});
    if (got.err) return state.SkipWithError(got.err->text().c_str());
    events += got.events.size();
    benchmark::DoNotOptimize(got);
  }
  state.counters["entries/s"] =
      benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_JournalPass)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

void BM_JournalctlExport(benchmark::State& state) {
  if (journalDir().empty()) return state.SkipWithError("no journal (systemd-journal-remote)");
  const std::string command = "journalctl -D " + journalDir() + " -r -o export > /dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) return state.SkipWithError("journalctl failed");
  }
  state.counters["entries/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kJournalEntries, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_JournalctlExport)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// The floor: the same library, no records, no events.
void BM_JournalBareWalk(benchmark::State& state) {
  if (journalDir().empty()) return state.SkipWithError("no journal (systemd-journal-remote)");
  const std::optional<bench::BareJournalWalk> walk = bench::BareJournalWalk::Load();
  if (!walk) return state.SkipWithError("libsystemd not loadable");
  std::size_t entries = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    if (!walk->walk(journalDir().c_str(), true, entries, bytes)) {
      return state.SkipWithError("open failed");
    }
  }
  benchmark::DoNotOptimize(bytes);
  state.counters["entries/s"] =
      benchmark::Counter(static_cast<double>(entries), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_JournalBareWalk)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// Keeps each benchmark's time per iteration for the ratios printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        seconds_[run.benchmark_name()] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void printRatios() const {
    std::printf("\n");
    ratio("file pass / memchr line split", "BM_FilePass", "BM_FileLineSplitFloor",
          "goal: within 30x");
    ratio("journal pass / journalctl -r -o export", "BM_JournalPass", "BM_JournalctlExport",
          "goal: below 1");
    ratio("journal pass / bare walk", "BM_JournalPass", "BM_JournalBareWalk", "goal: within 2x");
  }

 private:
  void ratio(const char* what, const std::string& a, const std::string& b, const char* goal) const {
    auto x = find(a);
    auto y = find(b);
    if (x == seconds_.end() || y == seconds_.end() || y->second <= 0) return;
    std::printf("%-42s %8.2f  (%s)\n", what, x->second / y->second, goal);
  }
  // By the name without its "/min_time:..." suffix.
  std::map<std::string, double>::const_iterator find(const std::string& name) const {
    auto it = seconds_.lower_bound(name);
    if (it != seconds_.end() && it->first.compare(0, name.size(), name) == 0 &&
        (it->first.size() == name.size() || it->first[name.size()] == '/')) {
      return it;
    }
    return seconds_.end();
  }
  std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatios();
  benchmark::Shutdown();
  return 0;
}
