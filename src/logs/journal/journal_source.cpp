// One journal source of a pass: read oldest first from the stored cursor on, up to the limit,
// or on its first pass (no cursor yet) from the newest entry back, with the unit and boot
// restrictions pushed down to the journal and every other field test here.
#include "logs/journal/journal_source.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>
#include <string>
#include <utility>

#include "common/context.h"
#include "common/files.h"
#include "common/json.h"
#include "common/strings.h"
#include "logs/collect/source_result.h"
#include "logs/collect/sources.h"
#include "logs/event.h"
#include "logs/journal.h"
#include "logs/journal/journal_entry.h"
#include "logs/parse/parsers.h"
#include "logs/shared/text.h"
#include "logs/store.h"

namespace quillmere::logs {
namespace {

std::size_t reserveFor(std::size_t limit) { return std::min(limit, kMaxEventReserve); }
// The batch's text is reserved for the whole limit at once, at more than an entry of a busy
// host's journal takes: grown step by step, every step was a fresh copy whose pages the
// kernel had to clear, which cost more than the walk. Pages of the reserve that are never
// written cost no memory; the cap keeps a very large limit from asking for more address space
// than a host may grant.
constexpr std::size_t kEntryBytesHint = 1024;
constexpr std::size_t kMaxReserveBytes = std::size_t{256} << 20;
std::size_t bytesFor(std::size_t limit) {
  return std::min(limit, kMaxReserveBytes / kEntryBytesHint) * kEntryBytesHint;
}

bool equalTrimmedFold(std::string_view a, std::string_view b) {
  return strings::EqualFold(trimSpace(a), trimSpace(b));
}

std::string_view fieldOf(const JournalFields& fields, std::string_view name) {
  auto it = fields.find(name);
  return it == fields.end() ? std::string_view() : std::string_view(it->second);
}

// The event type of an entry of `source` that translation did not classify, in `category`
// (the event's, after the source's took its place).
std::string_view ordinaryEventType(const JournalSource& source, std::string_view category) {
  return source.EventType.empty() ? defaultEventType(category) : std::string_view(source.EventType);
}

SourceResult failed(const SourceState& state, Error err) {
  return SourceResult{.events = EventBatch(), .state = state, .err = std::move(err)};
}

}  // namespace

std::string currentBootID(const std::string& path) {
  StatusOr<std::string> content = files::ReadFile(path, files::kMaxSmallFileBytes);
  if (!content) return "";
  std::string id(trimSpace(*content));
  std::erase(id, '-');
  return id;
}

bool fieldMatchesAny(std::string_view fieldValue, const std::vector<std::string>& values) {
  std::string_view value = trimSpace(fieldValue);
  if (value.empty()) return false;
  return std::any_of(values.begin(), values.end(), [&](const std::string& candidate) {
    return strings::EqualFold(trimSpace(candidate), value);
  });
}

namespace {

// `fieldOf(name)`: the entry's value of field `name`, empty when it lacks it.
template <class FieldOf>
bool entryMatchesSource(FieldOf fieldOf, const JournalSource& source, bool currentBootOnly,
                        std::string_view bootID) {
  if (currentBootOnly && !bootID.empty() && !equalTrimmedFold(fieldOf("_BOOT_ID"), bootID)) {
    return false;
  }
  if (!source.Unit.empty() && !equalTrimmedFold(fieldOf("_SYSTEMD_UNIT"), source.Unit)) {
    return false;
  }
  for (const auto& [key, values] : source.IncludeMatches) {
    if (!fieldMatchesAny(fieldOf(key), values)) return false;
  }
  for (const auto& [key, values] : source.ExcludeMatches) {
    if (fieldMatchesAny(fieldOf(key), values)) return false;
  }
  return true;
}

}  // namespace

bool journalEntryMatchesSource(const JournalFields& fields, const JournalSource& source,
                               bool currentBootOnly, std::string_view bootID) {
  return entryMatchesSource([&](std::string_view name) { return fieldOf(fields, name); }, source,
                            currentBootOnly, bootID);
}

bool journalEntryMatchesSource(const EntryFields& fields, const JournalSource& source,
                               bool currentBootOnly, std::string_view bootID) {
  return entryMatchesSource([&](std::string_view name) { return fields.value(name); }, source,
                            currentBootOnly, bootID);
}

std::vector<std::string> matchedFieldNames(const JournalSource& source) {
  std::vector<std::string> names;
  for (const auto* matches : {&source.IncludeMatches, &source.ExcludeMatches}) {
    for (const auto& [key, values] : *matches) names.push_back(key);
  }
  return names;
}

Event buildJournalEvent(const JournalEntry& entry, const JournalSource& source) {
  Event event = fromEntry(entry);
  event.SourceKind = source.Kind;
  event.SourceName = source.Name;
  if (!source.Category.empty()) event.Category = source.Category;
  // The type translation took from an identifier that a sender other than sshd chose for
  // itself is not the entry's: it is an ordinary event of its source.
  if (event.EventType.empty() || !mayBeFromSSHD(viewOf(entry))) {
    event.EventType = ordinaryEventType(source, event.Category);
  }
  if (applyNormalizedParser(event, source.Parser) && event.EventType.empty()) {
    event.EventType = source.EventType;
  }
  return event;
}

JournalEncoder::JournalEncoder(const JournalSource& source, std::size_t maxTextBytes)
    : source_(source),
      maxTextBytes_(maxTextBytes),
      direct_(source.Parser != "json" && source.Parser != "syslog" &&
              source.Parser != "nginx_access") {
  AppendedText members(sourceMembers_);
  writeOptionalMember(members, ",\"source_kind\":", source.Kind);
  writeOptionalMember(members, ",\"source_name\":", source.Name);
}

bool JournalEncoder::add(EventBatch& batch, const JournalEntry& entry) {
  if (const std::string_view cursor = trimSpace(entry.Cursor); direct_ && !cursor.empty()) {
    return addDirect(batch, viewOf(entry), entry.RealtimeMicros, cursor, false);
  }
  return addRecord(batch, entry, false);
}

bool JournalEncoder::add(EventBatch& batch, const JournalStamp& stamp, const EntryFields& fields) {
  return add(batch, stamp, fields, false);
}

bool JournalEncoder::addFirst(EventBatch& batch, const JournalStamp& stamp,
                              const EntryFields& fields) {
  return add(batch, stamp, fields, true);
}

bool JournalEncoder::add(EventBatch& batch, const JournalStamp& stamp, const EntryFields& fields,
                         bool first) {
  if (const std::string_view cursor = trimSpace(stamp.Cursor); direct_ && !cursor.empty()) {
    return addDirect(batch, fields.view(stamp.Cursor), stamp.RealtimeMicros, cursor, first);
  }
  fields.copyTo(record_.Fields);
  record_.Cursor = stamp.Cursor;
  record_.RealtimeMicros = stamp.RealtimeMicros;
  return addRecord(batch, record_, first);
}

namespace {

// The original length of the longest of `values` longer than `max`, each of which is cut to
// it; 0 when none was.
template <class... Values>
std::size_t cutLongest(std::size_t max, Values&... values) {
  std::size_t longest = 0;
  const auto cut = [&](std::string_view& value) {
    if (value.size() <= max) return;
    longest = std::max(longest, value.size());
    value = cutText(value, max);
  };
  (cut(values), ...);
  return longest;
}

constexpr std::size_t kCursorAttribute = 4;
static_assert(kAttributeKeys[kCursorAttribute] == "journal_cursor");

// Cuts the values of `view` an event carries (not the cursor, its position and key).
std::size_t cutView(EntryView& view, std::size_t max) {
  std::size_t longest = cutLongest(max, view.unit, view.priority, view.hostname, view.message,
                                   view.identifier, view.pid);
  for (std::size_t i = 0; i < view.attributes.size(); ++i) {
    if (i != kCursorAttribute) longest = std::max(longest, cutLongest(max, view.attributes[i]));
  }
  return longest;
}

// Cuts `text` to `max` in place; its length before, or 0 when it was no longer.
std::size_t cutString(std::string& text, std::size_t max) {
  if (text.size() <= max) return 0;
  const std::size_t before = text.size();
  text.resize(cutLength(text, max));
  return before;
}

std::string decimal(std::size_t n) { return std::to_string(n); }

}  // namespace

bool JournalEncoder::addRecord(EventBatch& batch, const JournalEntry& entry, bool first) {
  const auto place = [&](const Event& event) {
    return first ? batch.addFirst(event) : batch.add(event);
  };
  const bool anyLong = std::any_of(entry.Fields.begin(), entry.Fields.end(),
                                   [&](const auto& f) { return f.second.size() > maxTextBytes_; });
  if (!anyLong) return place(buildJournalEvent(entry, source_));
  cut_.Cursor = entry.Cursor;
  cut_.RealtimeMicros = entry.RealtimeMicros;
  cut_.Fields = entry.Fields;
  std::size_t longest = 0;
  for (auto& [name, value] : cut_.Fields)
    longest = std::max(longest, cutString(value, maxTextBytes_));
  Event event = buildJournalEvent(cut_, source_);
  longest = std::max(
      {longest, cutString(event.Message, maxTextBytes_), cutString(event.Raw, maxTextBytes_)});
  event.Fields[kTruncatedField] = decimal(longest);
  return place(event);
}

// The members in the order and with the omissions of Event::writeJson, as fromEntry and
// buildJournalEvent fill them; the unit tests hold the two to the same bytes.
bool JournalEncoder::addDirect(EventBatch& batch, EntryView view, std::uint64_t realtimeMicros,
                               std::string_view cursor, bool first) {
  std::size_t longest = cutView(view, maxTextBytes_);
  timestamp_.clear();
  appendEntryTimestamp(timestamp_, realtimeMicros);
  line_.clear();
  appendJournalLine(line_, view.identifier, view.pid, view.message);
  longest = std::max(longest, cutString(line_, maxTextBytes_));
  char digits[24];
  std::string_view truncated;
  if (longest != 0) {
    truncated = std::string_view(
        digits, static_cast<std::size_t>(
                    std::to_chars(digits, digits + sizeof digits, longest).ptr - digits));
  }
  const std::string_view raw =
      !view.message.empty() && view.message != line_ ? view.message : std::string_view();
  // The entry's own category classifies the message, whatever the source calls it.
  const std::string_view category = categorize(view.unit, view.identifier);
  const std::string_view shownCategory = source_.Category.empty() ? category : source_.Category;
  const bool mayBeSSHD = mayBeFromSSHD(view);
  const ParsedMessage parsed = mayBeSSHD ? parseMessage(category, view.message) : ParsedMessage{};

  const std::string_view eventType = !mayBeSSHD ? ordinaryEventType(source_, shownCategory)
                                     : parsed.eventType.empty() ? defaultEventType(category)
                                                                : parsed.eventType;
  const auto write = [&](auto& out) {
    writeMember(out, "{\"timestamp\":", timestamp_);
    writeMember(out, ",\"category\":", shownCategory);
    writeMember(out, ",\"event_type\":", eventType);
    out.raw(sourceMembers_);
    writeOptionalMember(out, ",\"unit\":", view.unit);
    writeOptionalMember(out, ",\"priority\":", view.priority);
    writeOptionalMember(out, ",\"hostname\":", view.hostname);
    writeOptionalMember(out, ",\"username\":", parsed.username);
    writeOptionalMember(out, ",\"source_ip\":", parsed.sourceIP);
    writeOptionalMember(out, ",\"session_id\":", parsed.sessionID);
    writeOptionalMember(out, ",\"message\":", line_);
    writeOptionalMember(out, ",\"raw\":", raw);
    bool anyField = false;
    const auto field = [&](std::string_view key, std::string_view value) {
      out.raw(anyField ? "," : ",\"fields\":{");
      anyField = true;
      out.quoted(key);
      out.raw(":");
      out.quoted(value);
    };
    for (std::size_t i = 0; i < kAttributeKeys.size(); ++i) {
      // The keys in byte order: "truncated" comes between "transport" and "uid".
      if (kAttributeKeys[i] == "uid" && !truncated.empty()) field(kTruncatedField, truncated);
      if (!view.attributes[i].empty()) field(kAttributeKeys[i], view.attributes[i]);
    }
    out.raw(anyField ? "}}" : "}");
  };
  if (!(first ? batch.writeEventFirst(write) : batch.writeEvent(write))) return false;

  if (!batch.keepsKeys()) {
    batch.endEvent({});
    return true;
  }
  key_.assign("journal:").append(cursor);
  batch.endEvent(key_);
  return true;
}

namespace {

// What a walk does with the entry it stepped to, before the source's tests.
enum class Visit { Take, Skip, Stop };

// Which way a walk steps: to older entries from the newest, or to newer ones.
enum class Walk { Back, Forward };

// Steps through the journal the way of `walk` and encodes the entries the source accepts,
// until `limit` events are encoded, the batch's byte budget refuses one or the walk ends.
// `decide(cursor)` says for each entry whether it is tested at all (Take), passed over (Skip)
// or ends the walk before it (Stop); `walked(cursor)` follows for every entry taken, once it
// is in the batch or refused by the source. True when it stopped at the limit or the budget.
template <class Decide, class Walked>
StatusOr<bool> walkEntries(const Context& ctx, JournalReader& j, Walk walk,
                           const JournalSource& source, std::int64_t limit, bool currentBootOnly,
                           std::string_view bootID, const EventBounds& bounds, EventBatch& events,
                           Decide decide, Walked walked) {
  const auto max = static_cast<std::size_t>(std::max<std::int64_t>(limit, 0));
  events.reserve(reserveFor(max), bytesFor(max));
  JournalStamp stamp;
  EntryFields fields(matchedFieldNames(source));
  JournalEncoder encoder(source, bounds.eventBytes);
  // A walk forward reads the oldest first: each entry goes before those read before it, so
  // the batch lists the newest first as it grows, with no reordering after.
  const bool oldestFirst = walk == Walk::Forward;
  StatusOr<bool> (JournalReader::*const step)() =
      oldestFirst ? &JournalReader::next : &JournalReader::previous;
  while (events.size() < max) {
    if (ctx.done()) return Fail(ctx.err().value_or(CanceledError()));
    StatusOr<bool> moved = (j.*step)();
    if (!moved) return Fail(moved.error());
    if (!*moved) return false;
    fields.clear();
    if (Status s = j.visitEntry(stamp, fields); !s) return Fail(s.error());
    switch (decide(std::as_const(stamp.Cursor))) {
      case Visit::Stop:
        return false;
      case Visit::Skip:
        continue;
      case Visit::Take:
        break;
    }
    if (journalEntryMatchesSource(fields, source, currentBootOnly, bootID) &&
        !(oldestFirst ? encoder.addFirst(events, stamp, fields)
                      : encoder.add(events, stamp, fields))) {
      return true;  // the batch's budget is spent: the entry waits for the next pass
    }
    walked(std::as_const(stamp.Cursor));
  }
  return true;
}

}  // namespace

SourceResult collectJournalFromTail(const Context& ctx, JournalReader& j,
                                    const JournalSource& source, const SourceState& state,
                                    std::int64_t limit, bool currentBootOnly,
                                    std::string_view bootID, DedupKeys keys,
                                    const EventBounds& bounds) {
  if (Status s = j.seekTail(); !s) return failed(state, s.error());
  const std::string_view stopCursor = trimSpace(state.Cursor);
  std::optional<std::string> newestCursor;
  EventBatch events(keys, bounds);
  StatusOr<bool> full = walkEntries(
      ctx, j, Walk::Back, source, limit, currentBootOnly, bootID, bounds, events,
      [&](const std::string& cursor) {
        return !stopCursor.empty() && cursor == stopCursor ? Visit::Stop : Visit::Take;
      },
      [&](const std::string& cursor) {
        if (!newestCursor) newestCursor = cursor;
      });
  if (!full) return failed(state, full.error());

  SourceResult out{.events = std::move(events), .state = state, .err = std::nullopt, .full = *full};
  if (newestCursor) out.state.Cursor = std::move(*newestCursor);
  return out;
}

SourceResult collectJournalAfterCursor(const Context& ctx, JournalReader& j,
                                       const JournalSource& source, const SourceState& state,
                                       std::int64_t limit, bool currentBootOnly,
                                       std::string_view bootID, DedupKeys keys,
                                       const EventBounds& bounds) {
  const std::string_view stopCursor = trimSpace(state.Cursor);
  std::optional<std::string> lastCursor;
  bool first = true;
  EventBatch events(keys, bounds);
  StatusOr<bool> full = walkEntries(
      ctx, j, Walk::Forward, source, limit, currentBootOnly, bootID, bounds, events,
      [&](const std::string& cursor) {
        // The walk starts on the stored entry itself when the journal still holds it.
        const bool stored = first && cursor == stopCursor;
        first = false;
        return stored ? Visit::Skip : Visit::Take;
      },
      [&](const std::string& cursor) { lastCursor = cursor; });
  if (!full) return failed(state, full.error());

  SourceResult out{.events = std::move(events), .state = state, .err = std::nullopt, .full = *full};
  if (lastCursor) out.state.Cursor = std::move(*lastCursor);
  return out;
}

SourceResult collectJournalSource(const JournalOpener& openJournal, const std::string& bootIDPath,
                                  const Context& ctx, const JournalSource& source,
                                  const SourceState& state, std::int64_t limit,
                                  bool currentBootOnly, DedupKeys keys, const EventBounds& bounds) {
  if (limit < 1)
    return SourceResult{.events = EventBatch(keys), .state = state, .err = std::nullopt};
  StatusOr<std::unique_ptr<JournalReader>> j = openJournal();
  if (!j) return failed(state, j.error());

  const std::string bootID = currentBootID(bootIDPath);
  if (currentBootOnly && !bootID.empty()) {
    if (Status s = (*j)->addMatch("_BOOT_ID=" + bootID); !s) return failed(state, s.error());
  }
  if (!source.Unit.empty()) {
    if (Status s = (*j)->addMatch("_SYSTEMD_UNIT=" + source.Unit); !s) {
      return failed(state, s.error());
    }
  }
  if (const std::string_view cursor = trimSpace(state.Cursor); !cursor.empty()) {
    Status sought = (*j)->seekCursor(std::string(cursor));
    if (sought) {
      return collectJournalAfterCursor(ctx, **j, source, state, limit, currentBootOnly, bootID,
                                       keys, bounds);
    }
    // A stored text that the journal takes for no cursor at all holds no place in it: the
    // source is read as on its first pass.
    if (sought.error().sysErrno() != EINVAL) return failed(state, sought.error());
  }
  return collectJournalFromTail(ctx, **j, source, state, limit, currentBootOnly, bootID, keys,
                                bounds);
}

}  // namespace quillmere::logs
