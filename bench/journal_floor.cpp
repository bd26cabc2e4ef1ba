// The floor of the whole-agent journal benchmark (bench/journal.py): a bare walk over every
// entry of a journal directory that reads what an event needs (and the monotonic time, which the
// agent skips) and builds nothing, through the same run-time loaded libsystemd the agent uses.
//
//   journal_floor DIRECTORY next|previous
//
// opens DIRECTORY, walks it oldest first (sd_journal_next) or newest first (seek to the tail,
// sd_journal_previous, the agent's direction), and per entry reads the realtime and monotonic
// timestamps, the cursor and every field (sd_journal_enumerate_data). Prints one JSON line with
// the entries walked and the CPU time of open, walk and close.
#include <cstdio>
#include <ctime>
#include <optional>
#include <string_view>

#include "journal_walk.h"

namespace {

double cpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view direction = argc == 3 ? argv[2] : "";
  if (direction != "next" && direction != "previous") {
    std::fprintf(stderr, "usage: journal_floor DIRECTORY next|previous\n");
    return 2;
  }
  const bool forward = direction == "next";
  const std::optional<quillmere::bench::BareJournalWalk> walk =
      quillmere::bench::BareJournalWalk::Load();
  if (!walk) {
    std::fprintf(stderr, "journal_floor: libsystemd's journal functions cannot be loaded\n");
    return 1;
  }
  std::size_t entries = 0;
  std::size_t bytes = 0;
  const double start = cpuSeconds();
  if (!walk->walk(argv[1], !forward, entries, bytes)) {
    std::fprintf(stderr, "journal_floor: cannot open %s\n", argv[1]);
    return 1;
  }
  const double cpu = cpuSeconds() - start;
  std::printf("{\"floor\": \"walk-%s\", \"entries\": %zu, \"bytes\": %zu, \"cpu_seconds\": %.6f}\n",
              forward ? "next" : "previous", entries, bytes, cpu);
  return 0;
}
