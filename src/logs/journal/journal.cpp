/*
 * Wraps the sd-journal C functions, looked up by name at run time, as a JournalReader. The two
 * open functions resolve their entry point and go through openWith, which creates the library
 * handle and gives it to an SdJournal that closes it on destruction. Each SdJournal operation
 * fetches its function through a LazyFn and turns a negative return code into an error. The walk's
 * position and matches live in the library handle, so a step has to land on an entry before that
 * entry can be read. JournalLibrary owns the loaded code and must outlive the readers made from
 * it.
 */
#include "logs/journal.h"

#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "common/strings.h"

namespace quillmere::logs {
namespace {

// The sd-journal entry points, declared here so that no libsystemd header is needed to build.
struct SdJournalHandle;
constexpr int kSdJournalLocalOnly = 1;

using SdJournalOpenFn = int(SdJournalHandle**, int);
using SdJournalOpenDirectoryFn = int(SdJournalHandle**, const char*, int);
using SdJournalCloseFn = void(SdJournalHandle*);
using SdJournalAddMatchFn = int(SdJournalHandle*, const void*, std::size_t);
using SdJournalSeekTailFn = int(SdJournalHandle*);
using SdJournalPreviousFn = int(SdJournalHandle*);
using SdJournalSeekCursorFn = int(SdJournalHandle*, const char*);
using SdJournalNextFn = int(SdJournalHandle*);
using SdJournalGetRealtimeUsecFn = int(SdJournalHandle*, std::uint64_t*);
using SdJournalGetCursorFn = int(SdJournalHandle*, char**);
using SdJournalRestartDataFn = void(SdJournalHandle*);
using SdJournalEnumerateDataFn = int(SdJournalHandle*, const void**, std::size_t*);
using SdJournalGetFdFn = int(SdJournalHandle*);
using SdJournalProcessFn = int(SdJournalHandle*);
using SdJournalFlushMatchesFn = void(SdJournalHandle*);
// What sd_journal_process returns besides an error.
constexpr int kSdJournalAppend = 1;
constexpr int kSdJournalInvalidate = 2;

// A library call's negative return code as an error: "<what>: <strerror>", with the errno.
Error callError(std::string_view what, int rc) { return Error::FromErrno(-rc, what); }

// The cast is unchecked: dlsym yields a bare address, so F must match the real signature of the
// function called `name`.
template <class F>
StatusOr<F*> resolve(JournalLibrary& lib, const char* name) {
  StatusOr<void*> sym = lib.symbol(name);
  if (!sym) return Fail(sym.error());
  return reinterpret_cast<F*>(*sym);
}

// A symbol resolved on first use by this handle; the library caches it for the next handle.
template <class F>
class LazyFn {
 public:
  // Keeps a reference and a bare pointer, so `lib` must outlive this object and `name` should be a
  // string literal.
  LazyFn(JournalLibrary& lib, const char* name) : lib_(lib), name_(name) {}
  StatusOr<F*> get() {
    // A failed lookup leaves fn_ null, so the next call asks the library again; after a success
    // neither its lock nor its map is touched.
    if (fn_ == nullptr) {
      StatusOr<F*> r = resolve<F>(lib_, name_);
      if (!r) return r;
      fn_ = *r;
    }
    return fn_;
  }

 private:
  JournalLibrary& lib_;
  const char* name_;
  F* fn_ = nullptr;
};

class SdJournal final : public JournalReader {
 public:
  SdJournal(JournalLibrary& lib, SdJournalHandle* j, SdJournalCloseFn* close)
      : j_(j),
        close_(close),
        addMatch_(lib, "sd_journal_add_match"),
        seekTail_(lib, "sd_journal_seek_tail"),
        previous_(lib, "sd_journal_previous"),
        seekCursor_(lib, "sd_journal_seek_cursor"),
        next_(lib, "sd_journal_next"),
        realtime_(lib, "sd_journal_get_realtime_usec"),
        cursor_(lib, "sd_journal_get_cursor"),
        restartData_(lib, "sd_journal_restart_data"),
        enumerateData_(lib, "sd_journal_enumerate_data"),
        process_(lib, "sd_journal_process"),
        flushMatches_(lib, "sd_journal_flush_matches") {
    // Runs in the body because watch() needs j_ set. A failure here does not fail the open: the
    // handle still reads, but process() then reports Invalidated.
    watched_ = watch(lib);
  }
  ~SdJournal() override { close_(j_); }
  SdJournal(const SdJournal&) = delete;
  SdJournal& operator=(const SdJournal&) = delete;

  Status addMatch(std::string_view match) override {
    auto fn = addMatch_.get();
    if (!fn) return Fail(fn.error());
    // The length is passed along, so the match needs no terminating NUL.
    if (int rc = (*fn)(j_, match.data(), match.size()); rc < 0) {
      return Fail(callError("failed to add match", rc));
    }
    return {};
  }

  Status seekTail() override {
    auto fn = seekTail_.get();
    if (!fn) return Fail(fn.error());
    if (int rc = (*fn)(j_); rc < 0) return Fail(callError("failed to seek to tail of journal", rc));
    return {};
  }

  StatusOr<bool> previous() override { return step(previous_); }

  Status seekCursor(const std::string& cursor) override {
    auto fn = seekCursor_.get();
    if (!fn) return Fail(fn.error());
    // Passed as a C string, so the text counts only up to its first NUL.
    if (int rc = (*fn)(j_, cursor.c_str()); rc < 0) {
      return Fail(callError("failed to seek to cursor", rc));
    }
    return {};
  }

  StatusOr<bool> next() override { return step(next_); }

  StatusOr<Change> process() override {
    // Checked before the library is asked: without the watches, its "nothing changed" would not
    // prove that no file came or went.
    if (!watched_) return Change::Invalidated;
    auto fn = process_.get();
    if (!fn) return Fail(fn.error());
    const int rc = (*fn)(j_);
    if (rc < 0) return Fail(callError("failed to process journal changes", rc));
    if (rc == kSdJournalInvalidate) return Change::Invalidated;
    // Codes other than the two named ones count as no change: 0 gives None, 1 Appended, and 2 was
    // returned above as Invalidated.
    return rc == kSdJournalAppend ? Change::Appended : Change::None;
  }

  Status flushMatches() override {
    auto fn = flushMatches_.get();
    // The library function returns nothing, so only the lookup can make this fail.
    if (!fn) return Fail(fn.error());
    (*fn)(j_);
    return {};
  }

  // The walk visits entries (visitEntry); a whole entry is read only by a caller that wants it
  // as a record, such as the tests reading real journal files.
  Status readEntry(JournalEntry& entry) override {
    // The stamp comes first, so when it fails the old fields are still in `entry`. A failure
    // during the enumeration below leaves only the fields read so far.
    if (Status s = readStamp(entry.Cursor, entry.RealtimeMicros); !s) return s;
    entry.Fields.clear();
    return enumerateFields([&](std::string_view name, std::string_view value) {
      // The last value read wins for a name that occurs more than once.
      entry.Fields.insert_or_assign(std::string(name), std::string(value));
    });
  }

  Status visitEntry(JournalStamp& stamp, JournalFieldSink& sink) override {
    if (Status s = readStamp(stamp.Cursor, stamp.RealtimeMicros); !s) return s;
    // The sink gets views straight from the library's data, uncopied. If a later field fails, it
    // has already taken the earlier ones, so the caller must drop what it collected.
    return enumerateFields(
        [&](std::string_view name, std::string_view value) { sink.field(name, value); });
  }

 private:
  // The library learns of added and removed journal files only once asked for its descriptor
  // (the inotify watches); without them process() could not tell, and says so.
  bool watch(JournalLibrary& lib) {
    // Resolved directly rather than through a LazyFn, as it is called once per handle. A missing
    // function and a negative descriptor both come out as false.
    StatusOr<SdJournalGetFdFn*> getFd = resolve<SdJournalGetFdFn>(lib, "sd_journal_get_fd");
    return getFd && (*getFd)(j_) >= 0;
  }

  template <class Step>
  StatusOr<bool> step(Step& stepFn) {
    auto fn = stepFn.get();
    if (!fn) return Fail(fn.error());
    int rc = (*fn)(j_);
    if (rc < 0) return Fail(callError("failed to iterate journal", rc));
    // A positive code means the position moved, 0 that there was no further entry in that
    // direction.
    return rc > 0;
  }

  Status readStamp(std::string& cursor, std::uint64_t& realtimeMicros) {
    auto realtime = realtime_.get();
    if (!realtime) return Fail(realtime.error());
    // Read into a local, so the caller's value stays as it was when the call fails.
    std::uint64_t usec = 0;
    if (int rc = (*realtime)(j_, &usec); rc < 0) {
      return Fail(callError("failed to get realtime timestamp", rc));
    }
    realtimeMicros = usec;
    // No event carries the entry's monotonic time, so it is not read (a call per entry).
    return readCursor(cursor);
  }

  // Hands each data item of the current entry to `onField` as name and value.
  template <class OnField>
  Status enumerateFields(OnField onField) {
    // Both functions are resolved before the enumeration is touched. The restart then goes back to
    // the entry's first field; without it, a second read of the same entry would go on where the
    // first one stopped.
    auto restart = restartData_.get();
    if (!restart) return Fail(restart.error());
    auto enumerate = enumerateData_.get();
    if (!enumerate) return Fail(enumerate.error());
    (*restart)(j_);
    for (;;) {
      const void* data = nullptr;
      std::size_t length = 0;
      int rc = (*enumerate)(j_, &data, &length);
      if (rc < 0) return Fail(callError("failed to read message field", rc));
      if (rc == 0) return {};
      std::string_view item(static_cast<const char*>(data), length);
      std::size_t eq = item.find('=');
      // The split is at the first '=', so "MESSAGE=a=b" gives the name "MESSAGE" and the value
      // "a=b". An item with no '=' fails the whole read.
      if (eq == std::string_view::npos) return Fail("failed to parse field");
      onField(item.substr(0, eq), item.substr(eq + 1));
    }
  }

  Status readCursor(std::string& out) {
    auto fn = cursor_.get();
    if (!fn) return Fail(fn.error());
    char* cursor = nullptr;
    if (int rc = (*fn)(j_, &cursor); rc < 0) return Fail(callError("failed to get cursor", rc));
    // The library allocates the cursor with malloc and leaves freeing it to the caller. Ownership
    // is taken before the copy, so it is freed even if assign throws.
    std::unique_ptr<char, decltype(&std::free)> owned(cursor, &std::free);
    if (cursor == nullptr) {
      out.clear();
    } else {
      out.assign(cursor);
    }
    return {};
  }

  SdJournalHandle* j_;
  SdJournalCloseFn* close_;
  LazyFn<SdJournalAddMatchFn> addMatch_;
  LazyFn<SdJournalSeekTailFn> seekTail_;
  LazyFn<SdJournalPreviousFn> previous_;
  LazyFn<SdJournalSeekCursorFn> seekCursor_;
  LazyFn<SdJournalNextFn> next_;
  LazyFn<SdJournalGetRealtimeUsecFn> realtime_;
  LazyFn<SdJournalGetCursorFn> cursor_;
  LazyFn<SdJournalRestartDataFn> restartData_;
  LazyFn<SdJournalEnumerateDataFn> enumerateData_;
  LazyFn<SdJournalProcessFn> process_;
  LazyFn<SdJournalFlushMatchesFn> flushMatches_;
  bool watched_ = false;
};

// Opens a handle with `open` (which calls the library's open function) and wraps it; the
// close function is resolved first so that no opened handle can leak.
template <class Open>
StatusOr<std::unique_ptr<JournalReader>> openWith(JournalLibrary& lib, Open open) {
  auto close = resolve<SdJournalCloseFn>(lib, "sd_journal_close");
  if (!close) return Fail(close.error());
  SdJournalHandle* j = nullptr;
  if (int rc = open(&j); rc < 0) return Fail(callError("failed to open journal", rc));
  return std::make_unique<SdJournal>(lib, j, *close);
}

}  // namespace

// Goes through the map in scratch_, so the sink sees fields in name order and a repeated name
// once, with its last value. The views point into scratch_, which the next visit overwrites.
Status JournalReader::visitEntry(JournalStamp& stamp, JournalFieldSink& sink) {
  if (Status s = readEntry(scratch_); !s) return s;
  stamp.Cursor = scratch_.Cursor;
  stamp.RealtimeMicros = scratch_.RealtimeMicros;
  for (const auto& [name, value] : scratch_.Fields) sink.field(name, value);
  return {};
}

StatusOr<JournalReader::Change> JournalReader::process() { return Change::Invalidated; }

Status JournalReader::flushMatches() {
  return Fail("the journal reader cannot remove its matches");
}

// The view points into Fields and is valid until that value is changed or removed. A field that is
// absent and one that is present but empty look the same.
std::string_view JournalEntry::field(std::string_view name) const noexcept {
  const auto it = Fields.find(name);
  return it == Fields.end() ? std::string_view() : std::string_view(it->second);
}

JournalLibrary::JournalLibrary(std::vector<std::string> names) : names_(std::move(names)) {}

JournalLibrary::~JournalLibrary() {
  // Addresses handed out by symbol() are dangling after this, so readers using this library have
  // to be destroyed first.
  if (handle_ != nullptr) dlclose(handle_);
}

StatusOr<void*> JournalLibrary::symbol(const std::string& name) {
  std::lock_guard lock(mu_);
  if (auto it = symbols_.find(name); it != symbols_.end()) return it->second;
  // Stops at the first name that loads: if the first two fail and the third loads, the fourth is
  // not tried. Once handle_ is set, later calls skip the loop.
  for (std::size_t i = 0; handle_ == nullptr && i < names_.size(); ++i) {
    handle_ = dlopen(names_[i].c_str(), RTLD_LAZY);
  }
  if (handle_ == nullptr) return Fail("unable to open a handle to the library");
  // Clears any older loader error, so that the text read after dlsym belongs to this lookup.
  dlerror();
  void* sym = dlsym(handle_, name.c_str());
  if (sym == nullptr) {
    // dlsym can return null without an error, for a symbol whose value is null; the fallback text
    // covers that. Failures are not cached, so the next call looks the name up again.
    const char* why = dlerror();
    return Fail("error resolving symbol " + strings::Quote(name) + ": " +
                (why != nullptr ? why : "symbol is null"));
  }
  symbols_.emplace(name, sym);
  return sym;
}

// Concurrent first calls build one object, as the language guards a static's initialization.
// Nothing is loaded here; that waits for the first symbol().
JournalLibrary& SystemJournalLibrary() {
  // Never destroyed: the library stays loaded for the life of the process.
  static JournalLibrary* lib = new JournalLibrary(
      {"libsystemd-journal.so.0", "libsystemd-journal.so", "libsystemd.so.0", "libsystemd.so"});
  return *lib;
}

StatusOr<std::unique_ptr<JournalReader>> OpenLocalJournal(JournalLibrary& lib) {
  auto open = resolve<SdJournalOpenFn>(lib, "sd_journal_open");
  if (!open) return Fail(open.error());
  // openWith calls the lambda before it returns, so capturing `open` by reference is enough.
  return openWith(lib, [&](SdJournalHandle** j) { return (*open)(j, kSdJournalLocalOnly); });
}

StatusOr<std::unique_ptr<JournalReader>> OpenJournalDirectory(const std::string& dir,
                                                              JournalLibrary& lib) {
  // Looked up before any handle exists, so a library without this function fails with nothing to
  // clean up.
  auto open = resolve<SdJournalOpenDirectoryFn>(lib, "sd_journal_open_directory");
  if (!open) return Fail(open.error());
  return openWith(lib, [&](SdJournalHandle** j) { return (*open)(j, dir.c_str(), 0); });
}

}  // namespace quillmere::logs
