// Log collection: the event record the server receives, the source description the collector
// is given, the per-source read positions, the journal-entry record the journal layer fills,
// the line parsers, the spool of undelivered batches and the state file.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "logs/timestamps.h"

namespace quillmere::logs {

using MatchMap = std::map<std::string, std::vector<std::string>>;
// Extra attributes of an event: each key once, kept in the ascending byte order the JSON form
// needs. An empty map is the same as an absent one. The pairs lie in one sorted vector rather
// than a node each: an event has a handful of them, and building and freeing the nodes of a
// tree was a large part of a collection pass. Iteration is read-only, so the order holds.
class FieldMap {
 public:
  using key_type = std::string;
  using mapped_type = std::string;
  using value_type = std::pair<std::string, std::string>;
  using const_iterator = std::vector<value_type>::const_iterator;
  using iterator = const_iterator;
  using size_type = std::size_t;

  FieldMap() = default;
  // Of a key given more than once the first value counts, as for std::map.
  FieldMap(std::initializer_list<value_type> init) { assign(init); }
  FieldMap& operator=(std::initializer_list<value_type> init) {
    assign(init);
    return *this;
  }

  const_iterator begin() const noexcept { return items_.begin(); }
  const_iterator end() const noexcept { return items_.end(); }
  std::size_t size() const noexcept { return items_.size(); }
  bool empty() const noexcept { return items_.empty(); }
  void clear() noexcept { items_.clear(); }
  void reserve(std::size_t n) { items_.reserve(n); }

  const_iterator find(std::string_view key) const noexcept;
  std::size_t count(std::string_view key) const noexcept { return find(key) == end() ? 0 : 1; }
  // The value of `key`; std::out_of_range when there is none (as std::map::at).
  const std::string& at(std::string_view key) const;
  // The value of `key`, added empty when missing.
  std::string& operator[](std::string_view key) { return slot(key).first->second; }

  // Adds the pair unless the key is present; true when added.
  template <class K, class V>
  std::pair<const_iterator, bool> emplace(K&& key, V&& value) {
    // Pairs mostly come in key order: one that belongs at the end is built there in place.
    if (const std::string_view k(key);
        items_.empty() || std::string_view(items_.back().first) < k) {
      items_.emplace_back(std::piecewise_construct, std::forward_as_tuple(std::forward<K>(key)),
                          std::forward_as_tuple(std::forward<V>(value)));
      return {items_.end() - 1, true};
    }
    auto [it, added] = slot(std::string_view(key), std::forward<K>(key));
    if (added) it->second = std::forward<V>(value);
    return {it, added};
  }
  // Adds the pair or replaces the value of the key; true when added.
  template <class K, class V>
  std::pair<const_iterator, bool> insert_or_assign(K&& key, V&& value) {
    auto [it, added] = slot(std::string_view(key), std::forward<K>(key));
    it->second = std::forward<V>(value);
    return {it, added};
  }

  friend bool operator==(const FieldMap&, const FieldMap&) = default;

 private:
  using SlotResult = std::pair<std::vector<value_type>::iterator, bool>;
  // The pair of `key`, inserted with an empty value (its key made from `make`) when missing.
  template <class K>
  SlotResult slot(std::string_view key, K&& make) {
    auto it = lowerBound(key);
    if (it != items_.end() && it->first == key) return {it, false};
    return {items_.emplace(it, std::string(std::forward<K>(make)), std::string()), true};
  }
  SlotResult slot(std::string_view key) { return slot(key, key); }
  std::vector<value_type>::iterator lowerBound(std::string_view key) noexcept;
  void assign(std::initializer_list<value_type> init);

  std::vector<value_type> items_;
};

// One collected log event. Its JSON form lists the members in field order; "timestamp",
// "category" and "event_type" are always written, every other member only when not empty.
struct Event {
  std::string Timestamp;
  std::string Category;
  std::string EventType;
  std::string SourceKind;
  std::string SourceName;
  std::string Unit;
  std::string Priority;
  std::string Hostname;
  std::string Username;
  std::string Principal;
  std::string SourceIP;
  std::string SessionID;
  std::string Message;
  std::string Raw;
  FieldMap Fields;

  void writeJson(json::Writer& w) const;
};

// The events as one JSON array: the body of a log batch and the content of a spool file.
std::string EncodeEvents(std::span<const Event> events);
// The same, appended to `out`.
void AppendEvents(std::string& out, std::span<const Event> events);

// An event with only Timestamp set: `ts` in RFC 3339, UTC (a Time always lies in years
// 0001..9999, which that form can hold).
Event NewEvent(const Time& ts);

// One log source before normalisation, filled from a configured or a server-sent source.
struct SourceConfig {
  std::string SourceID;
  std::string Kind;
  std::string Name;
  std::string ServiceUnit;
  std::string FilePath;
  std::string Parser;
  MatchMap IncludeMatches;
  MatchMap ExcludeMatches;
  std::string Category;
  std::string EventType;
  // For a file source that someone other than the host's operator named (the server): the
  // directories its file must lie in once its path is resolved. Absent: no restriction.
  std::optional<std::vector<std::string>> FileRoots = std::nullopt;
};

// The read position of one source.
struct SourceState {
  std::string Cursor;
  std::int64_t Offset = 0;
  std::uint64_t Inode = 0;
  // A file source's fingerprint of the file it read: the SHA-256 (hex) of its first HeadBytes
  // bytes. A file whose first bytes no longer match is another file, whatever its inode.
  // 0 and empty: none taken (state files of older agents), and nothing is compared.
  std::int64_t HeadBytes = 0;
  std::string HeadSHA256 = {};

  friend bool operator==(const SourceState&, const SourceState&) = default;
  void writeJson(json::Writer& w) const;
};

// Source identity -> read position.
using StateMap = std::map<std::string, SourceState>;

// A journal entry as the journal layer reads it: the fields (for a name read more than once,
// the last value), the cursor and the realtime timestamp in microseconds since the epoch.
struct JournalEntry {
  std::map<std::string, std::string, std::less<>> Fields;
  std::string Cursor;
  std::uint64_t RealtimeMicros = 0;

  // The value of field `name`, empty when the entry lacks it.
  std::string_view field(std::string_view name) const noexcept;
};

// Runs the parser named `parser` (normalised first: "json", "syslog", "nginx_access";
// anything else runs nothing) over event.Message. True when it recognised the message.
bool applyParser(Event& event, std::string_view parser);

// ---- Spool and state files ---------------------------------------------------------------

// Stores one undelivered batch in `dir` as "<unix nanoseconds>.json" (written as ".tmp",
// fsynced, renamed, directory fsynced).
Status SaveSpool(const std::string& dir, std::string_view payload);

// What a drain's send did with one batch.
enum class SendOutcome {
  Sent,      // delivered: the spool file is deleted
  Keep,      // not delivered now: the drain stops, this and later files stay
  Rejected,  // refused for good: the file moves to `dir`/rejected/ and the drain goes on
};
struct SendResult {
  SendOutcome outcome = SendOutcome::Sent;
  std::optional<Error> error;  // why the batch was kept or rejected
};
using SpoolSend = std::function<SendResult(std::string_view payload)>;

// A batch that a drain moved into the rejected directory.
struct RejectedBatch {
  std::string path;  // its new path below `dir`/rejected/
  Error error;       // what the send said
};

// Sends the spooled batches oldest first. A missing `dir` is no error. Leftover ".tmp" files
// of interrupted saves are removed, not sent. Returns the Keep error of the batch that
// stopped the drain, or a file error; `rejected` (when given) receives the quarantined
// batches in drain order.
Status DrainSpool(const std::string& dir, const SpoolSend& send,
                  std::vector<RejectedBatch>* rejected = nullptr);

// The subdirectory of `dir` that holds batches the server refused for good, and how many of
// the newest it keeps.
inline constexpr std::string_view kRejectedDirName = "rejected";
inline constexpr std::size_t kMaxRejectedBatches = 20;
// Writes a fresh batch that the server refused for good into `dir`/rejected/ (as SaveSpool
// does), prunes that directory to its newest kMaxRejectedBatches files and returns the path.
StatusOr<std::string> SaveRejected(const std::string& dir, std::string_view payload);

// Reads the state file; a missing or empty file (or null) is an empty map.
StatusOr<StateMap> ReadState(const std::string& path);
// Replaces the state file atomically with the compact JSON of `state` (mode 0600 when new).
Status WriteState(const std::string& path, const StateMap& state);
// The compact JSON form of a state map ("{}" when empty).
std::string EncodeState(const StateMap& state);

// ---- Collection (journal layer, file tailing, the collection pass) -----------------------
// BEGIN LOGS-COLLECT declarations
}  // namespace quillmere::logs
namespace quillmere {
class Context;  // common/context.h
}
namespace quillmere::logs {

class JournalReader;  // logs/journal.h
// Opens a journal for one source of one pass.
using JournalOpener = std::function<StatusOr<std::unique_ptr<JournalReader>>()>;

// What a collection pass gave: the events (newest first per source, at most the limit), the
// next state map and, when the pass failed or was cancelled, why.
struct CollectResult {
  std::vector<Event> events;
  StateMap state;
  std::optional<Error> err;
};

// The default number of events per pass.
inline constexpr std::int64_t kDefaultCollectLimit = 500;

// One collection pass over journal and file sources. It keeps nothing between passes: what
// persists is the state map the caller stores. The two members only say where the system
// is read; tests and benchmarks point them elsewhere.
struct Collector {
  // Opens the journal for each journal source; empty: the local machine's journal.
  JournalOpener openJournal;
  // Where the running boot's identity is read.
  std::string bootIDPath = "/proc/sys/kernel/random/boot_id";

  // At most `limit` (below 1: kDefaultCollectLimit) new events from `sources` (none usable:
  // the default journal source), read from the positions in `state`, which is not changed.
  // A journal error fails the whole pass (no events, `state` as given); a file error only
  // when nothing was gathered; cancellation returns what the finished sources gave.
  CollectResult Collect(const Context& ctx, std::int64_t limit,
                        const std::vector<SourceConfig>& sources, const StateMap& state) const;
};

// The canonical text of a match map, whatever the order of its keys and values (the agent's
// source-list signature is built from it).
std::string EncodeMatchMap(const MatchMap& in);

// The SHA-256 digest of `data` as 64 lower-case hexadecimal digits (source identities and the
// agent's source-list signature).
std::string SHA256Hex(std::string_view data);

// END LOGS-COLLECT declarations

}  // namespace quillmere::logs
