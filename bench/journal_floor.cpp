// The floor of the whole-agent journal benchmark (bench/journal.py): a bare walk over every
// entry of a journal directory that reads what an event needs and builds nothing, through the
// same run-time loaded libsystemd the agent uses.
//
//   journal_floor DIRECTORY next|previous
//
// opens DIRECTORY, walks it oldest first (sd_journal_next) or newest first (seek to the tail,
// sd_journal_previous, the agent's direction), and per entry reads the realtime and monotonic
// timestamps, the cursor and every field (sd_journal_enumerate_data). Prints one JSON line with
// the entries walked and the CPU time of open, walk and close.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "logs/journal.h"

namespace {

struct sd_journal;
struct sdID128 {
  std::uint8_t bytes[16];
};

template <class F>
F* fn(const char* name) {
  quillmere::StatusOr<void*> sym = quillmere::logs::SystemJournalLibrary().symbol(name);
  if (!sym) {
    std::fprintf(stderr, "journal_floor: %s\n", sym.error().text().c_str());
    std::exit(1);
  }
  return reinterpret_cast<F*>(*sym);
}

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
  auto open = fn<int(sd_journal**, const char*, int)>("sd_journal_open_directory");
  auto close = fn<void(sd_journal*)>("sd_journal_close");
  auto seekTail = fn<int(sd_journal*)>("sd_journal_seek_tail");
  auto step = fn<int(sd_journal*)>(forward ? "sd_journal_next" : "sd_journal_previous");
  auto realtime = fn<int(sd_journal*, std::uint64_t*)>("sd_journal_get_realtime_usec");
  auto monotonic = fn<int(sd_journal*, std::uint64_t*, sdID128*)>("sd_journal_get_monotonic_usec");
  auto cursor = fn<int(sd_journal*, char**)>("sd_journal_get_cursor");
  auto restart = fn<void(sd_journal*)>("sd_journal_restart_data");
  auto enumerate = fn<int(sd_journal*, const void**, std::size_t*)>("sd_journal_enumerate_data");

  std::size_t entries = 0;
  std::size_t bytes = 0;
  const double start = cpuSeconds();
  sd_journal* j = nullptr;
  if (int rc = open(&j, argv[1], 0); rc < 0) {
    std::fprintf(stderr, "journal_floor: open %s: %s\n", argv[1], std::strerror(-rc));
    return 1;
  }
  if (!forward) seekTail(j);
  while (step(j) > 0) {
    std::uint64_t rt = 0;
    std::uint64_t mt = 0;
    sdID128 boot{};
    realtime(j, &rt);
    monotonic(j, &mt, &boot);
    char* c = nullptr;
    if (cursor(j, &c) >= 0) {
      bytes += std::strlen(c);
      std::free(c);
    }
    restart(j);
    const void* data = nullptr;
    std::size_t length = 0;
    while (enumerate(j, &data, &length) > 0) bytes += length;
    ++entries;
  }
  close(j);
  const double cpu = cpuSeconds() - start;
  std::printf("{\"floor\": \"walk-%s\", \"entries\": %zu, \"bytes\": %zu, \"cpu_seconds\": %.6f}\n",
              forward ? "next" : "previous", entries, bytes, cpu);
  return 0;
}
