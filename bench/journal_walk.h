// The bare journal walk the journal floors measure (bench/journal_floor.cpp for the
// whole-agent benchmark, BM_JournalBareWalk in collect_bench.cpp): per entry both timestamps,
// the cursor and every field, and nothing built, through the same run-time loaded libsystemd the
// agent uses. The agent reads less than this (no monotonic time), never more.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "logs/journal.h"

namespace quillmere::bench {

class BareJournalWalk {
 public:
  // nullopt when libsystemd or one of the functions cannot be loaded.
  static std::optional<BareJournalWalk> Load() {
    BareJournalWalk w;
    bool ok = true;
    const auto load = [&ok]<class F>(F*& f, const char* name) {
      StatusOr<void*> sym = logs::SystemJournalLibrary().symbol(name);
      f = sym ? reinterpret_cast<F*>(*sym) : nullptr;
      ok = ok && f != nullptr;
    };
    load(w.open_, "sd_journal_open_directory");
    load(w.close_, "sd_journal_close");
    load(w.seekTail_, "sd_journal_seek_tail");
    load(w.next_, "sd_journal_next");
    load(w.previous_, "sd_journal_previous");
    load(w.realtime_, "sd_journal_get_realtime_usec");
    load(w.monotonic_, "sd_journal_get_monotonic_usec");
    load(w.cursor_, "sd_journal_get_cursor");
    load(w.restart_, "sd_journal_restart_data");
    load(w.enumerate_, "sd_journal_enumerate_data");
    if (!ok) return std::nullopt;
    return w;
  }

  // Walks every entry of the journal in `directory`, newest first (the agent's direction:
  // seek to the tail, sd_journal_previous) or oldest first, adding to `entries` and to
  // `bytes` (the cursors' and the fields' bytes, so nothing read is optimised away). False
  // when the directory does not open.
  bool walk(const char* directory, bool newestFirst, std::size_t& entries,
            std::size_t& bytes) const {
    Journal* j = nullptr;
    if (open_(&j, directory, 0) < 0) return false;
    if (newestFirst) seekTail_(j);
    auto* step = newestFirst ? previous_ : next_;
    while (step(j) > 0) {
      std::uint64_t rt = 0;
      std::uint64_t mt = 0;
      ID128 boot{};
      realtime_(j, &rt);
      monotonic_(j, &mt, &boot);
      char* c = nullptr;
      if (cursor_(j, &c) >= 0) {
        bytes += std::strlen(c);
        std::free(c);
      }
      restart_(j);
      const void* data = nullptr;
      std::size_t length = 0;
      while (enumerate_(j, &data, &length) > 0) bytes += length;
      ++entries;
    }
    close_(j);
    return true;
  }

 private:
  struct Journal;
  struct ID128 {
    std::uint8_t bytes[16];
  };

  int (*open_)(Journal**, const char*, int) = nullptr;
  void (*close_)(Journal*) = nullptr;
  int (*seekTail_)(Journal*) = nullptr;
  int (*next_)(Journal*) = nullptr;
  int (*previous_)(Journal*) = nullptr;
  int (*realtime_)(Journal*, std::uint64_t*) = nullptr;
  int (*monotonic_)(Journal*, std::uint64_t*, ID128*) = nullptr;
  int (*cursor_)(Journal*, char**) = nullptr;
  void (*restart_)(Journal*) = nullptr;
  int (*enumerate_)(Journal*, const void**, std::size_t*) = nullptr;
};

}  // namespace quillmere::bench
