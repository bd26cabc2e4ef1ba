// The system journal through libsystemd's sd-journal interface. libsystemd is loaded at run
// time, never linked: the agent must start and run on a host without it, where journal reading
// fails with an error and the log shipping cycle falls back to log files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace quillmere::logs {

// A journal entry as the journal layer reads it: the fields (for a name read more than once,
// the last value), the cursor and the realtime timestamp in microseconds since the epoch.
struct JournalEntry {
  std::map<std::string, std::string, std::less<>> Fields;
  std::string Cursor;
  std::uint64_t RealtimeMicros = 0;

  // The value of field `name`, empty when the entry lacks it.
  std::string_view field(std::string_view name) const noexcept;
};

// What a visit reads of a journal entry besides its fields: the cursor and the realtime
// timestamp in microseconds since the epoch.
struct JournalStamp {
  std::string Cursor;
  std::uint64_t RealtimeMicros = 0;
};

// Takes an entry's fields one at a time, in the journal's order (a name read more than once
// comes again, and the last value counts). The views are valid only during the call: the
// library may decompress the next field into the same buffer.
class JournalFieldSink {
 public:
  virtual void field(std::string_view name, std::string_view value) = 0;

 protected:
  ~JournalFieldSink() = default;
};

// The journal operations a journal source uses, in the order it uses them. The libsystemd
// handle below is the real one; unit tests feed entries through their own.
class JournalReader {
 public:
  virtual ~JournalReader() = default;
  // Narrows the walk to entries with exactly this field value ("NAME=value"); matches on
  // different names must all hold.
  virtual Status addMatch(std::string_view match) = 0;
  // After this, the next step back yields the newest entry.
  virtual Status seekTail() = 0;
  // True when it moved to the next older entry, false when there is none.
  virtual StatusOr<bool> previous() = 0;
  // After this, the next step forward yields the entry of `cursor` or, when the walk does not
  // hold it (vacuumed, or outside the matches), the first entry after the place it had. A text
  // that is no cursor fails with EINVAL.
  virtual Status seekCursor(const std::string& cursor) = 0;
  // True when it moved to the next newer entry, false when there is none.
  virtual StatusOr<bool> next() = 0;
  // Reads the current entry into `entry`, in place of what it held.
  virtual Status readEntry(JournalEntry& entry) = 0;
  // Reads the current entry's cursor and time into `stamp` and hands its fields to `sink`,
  // without keeping them. A reader that only has whole entries (the unit tests' fakes) gets
  // this from readEntry.
  virtual Status visitEntry(JournalStamp& stamp, JournalFieldSink& sink);

  // What changed in the journal's files since the handle was opened or last asked. A handle
  // kept from one pass to the next is used again only after None or Appended; one that cannot
  // tell says Invalidated, and is opened afresh.
  enum class Change { None, Appended, Invalidated };
  virtual StatusOr<Change> process();
  // Removes every match added, so that a handle used again walks with the next pass's own.
  // One that cannot is not used again.
  virtual Status flushMatches();

 private:
  JournalEntry scratch_;  // what readEntry fills for the visit of a reader without its own
};

// The shared object holding sd-journal: loaded on the first lookup and, until a load succeeds,
// again on every later one (the names are tried in order, with lazy binding); once loaded it
// stays loaded, and every symbol found in it is cached. One lock guards loading and lookup.
class JournalLibrary {
 public:
  explicit JournalLibrary(std::vector<std::string> names);
  ~JournalLibrary();
  JournalLibrary(const JournalLibrary&) = delete;
  JournalLibrary& operator=(const JournalLibrary&) = delete;

  // The address of function `name`: "unable to open a handle to the library" when no name
  // loads; when the library lacks it, "error resolving symbol ", the name quoted, ": " and the
  // loader's text.
  StatusOr<void*> symbol(const std::string& name);

 private:
  std::mutex mu_;
  std::vector<std::string> names_;
  void* handle_ = nullptr;
  std::map<std::string, void*, std::less<>> symbols_;
};

// The process-wide library: "libsystemd-journal.so.0", "libsystemd-journal.so",
// "libsystemd.so.0", "libsystemd.so".
JournalLibrary& SystemJournalLibrary();

// A handle on the local machine's journal (SD_JOURNAL_LOCAL_ONLY), through `lib` (the
// agent's is SystemJournalLibrary()).
StatusOr<std::unique_ptr<JournalReader>> OpenLocalJournal(JournalLibrary& lib);
// A handle on the journal files of one directory (benchmarks read generated journals so).
StatusOr<std::unique_ptr<JournalReader>> OpenJournalDirectory(const std::string& dir,
                                                              JournalLibrary& lib);

// Opens a journal for one source of one pass.
using JournalOpener = std::function<StatusOr<std::unique_ptr<JournalReader>>()>;

// The most bytes of entry data a kept journal handle reads before it is closed. The handle
// keeps the pages of every entry it read mapped, so a walk through large entries would leave
// them resident for as long as the handle lives; an idle pass reads one entry (the stored
// one), a default batch of ordinary entries well under a megabyte, so only a large walk, or
// the walks of many cycles together, come to this.
inline constexpr std::size_t kKeptJournalReadBytes = std::size_t{4} << 20;

// One journal handle kept open from one pass to the next: opening the journal maps and reads
// the header of every journal file, which on a host with many files costs more than an idle
// pass's walk. Each open() hands out the kept handle, with its matches removed, while the
// journal has only grown; when journald added or removed files, when the handle cannot tell,
// or when a call on it failed in an earlier pass, the handle is opened afresh with `open`.
// Once the entries read through it since it was opened pass `keepAtMostReadBytes` (field
// names and values), it is closed at the end of that pass, and with it the pages it mapped.
// What open() returns is valid while this object lives; a second one asked for while the first
// is still held is a fresh handle of its own. Passes use it one at a time.
class KeptJournal {
 public:
  explicit KeptJournal(JournalOpener open, std::size_t keepAtMostReadBytes = kKeptJournalReadBytes);
  ~KeptJournal();
  KeptJournal(const KeptJournal&) = delete;
  KeptJournal& operator=(const KeptJournal&) = delete;

  StatusOr<std::unique_ptr<JournalReader>> open();

 private:
  class Lease;
  bool reusable();
  void close() noexcept;

  JournalOpener open_;
  std::size_t keepAtMostReadBytes_;
  std::unique_ptr<JournalReader> kept_;
  std::size_t readBytes_ = 0;  // of entry data, through the kept handle since it was opened
  bool leased_ = false;
  bool failed_ = false;  // a call through the lease failed: the handle is not used again
};

}  // namespace quillmere::logs
