// The events of a pass as they are sent, already encoded. Sources encode each event straight into
// the batch, in the order it is sent; the finished batch is the request body (and the spool file)
// as it is, never copied or rebuilt.
#pragma once

#include <cstddef>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/json.h"
#include "logs/event.h"

namespace quillmere::logs {

// Whether a batch keeps the de-duplication key of each event. A pass over a single source
// has nothing to de-duplicate (every key of one source is unique), and its keys would cost
// about a tenth of the batch's size.
enum class DedupKeys { Kept, Dropped };

// A batch without a byte budget.
inline constexpr std::size_t kUnboundedBatchBytes = std::numeric_limits<std::size_t>::max();
// The most bytes of text an event carries by default (its message, its raw text, each value
// taken from a journal entry); a longer text is cut, and the event says so.
inline constexpr std::size_t kDefaultMaxEventBytes = 65536;
// The most bytes a batch's JSON array takes by default.
inline constexpr std::size_t kDefaultBatchMaxBytes = std::size_t{8} << 20;
// The key of the field that says an event's text was cut, and how long it was.
inline constexpr std::string_view kTruncatedField = "truncated";

// The memory one batch is written into, kept from one pass and cycle to the next: a batch of
// many megabytes in fresh memory costs a page fault and the kernel's clearing of every page
// it writes, more than writing it. The block is never larger than `keepAtMost`; a larger one
// is given back to the system.
class BatchMemory {
 public:
  struct Block {
    std::unique_ptr<char[]> data;
    std::size_t capacity = 0;
    // The pages of [0, backedTo) and [backedFrom, capacity) have been asked for already.
    std::size_t backedTo = 0;
    std::size_t backedFrom = 0;
    // Asks the kernel at once for the pages under [from, to) of the block not asked for yet,
    // and some beyond them in the direction a batch grows: one call per step instead of a
    // page fault per 4 KiB page (on a virtual machine about 2.7 us each, more than writing
    // the page). Only where a write goes on from what is asked for at either end.
    void back(std::size_t from, std::size_t to) noexcept;
  };
  explicit BatchMemory(std::size_t keepAtMost) : keepAtMost_(keepAtMost) {}
  // A block of its own, of `bytes`.
  static Block Fresh(std::size_t bytes);
  // The kept block when it holds at least `bytes`, else a fresh one of `bytes`.
  Block take(std::size_t bytes);
  // Keeps `block` for the next take, unless the one kept already is larger or it is too large.
  void giveBack(Block block) noexcept;
  std::size_t keptBytes() const noexcept { return kept_.capacity; }

 private:
  std::size_t keepAtMost_;
  Block kept_;
};

class EventBatch;

// What bounds a source's events in a pass: the text of each, and the pass's batch, of which
// `usedBytes` are taken by the sources before it.
struct EventBounds {
  std::size_t eventBytes = kDefaultMaxEventBytes;
  std::size_t batchBytes = kUnboundedBatchBytes;
  std::size_t usedBytes = 0;
  BatchMemory* memory = nullptr;

  // The bounds of the source that follows the events of `batch` in the pass.
  EventBounds after(const EventBatch& batch) const noexcept;
};

class EventBatch {
 public:
  // `maxBytes`: the most the batch's JSON array may take, `usedBytes` of them by events that
  // go before it in the pass's batch; an event that would pass it is refused (the batch is
  // then full), except the pass's first, so that an event larger than the budget is still
  // sent, alone. `memory`: where the batch takes its block and gives it back.
  explicit EventBatch(DedupKeys keys = DedupKeys::Kept, std::size_t maxBytes = kUnboundedBatchBytes,
                      BatchMemory* memory = nullptr, std::size_t usedBytes = 0);
  EventBatch(DedupKeys keys, const EventBounds& bounds)
      : EventBatch(keys, bounds.batchBytes, bounds.memory, bounds.usedBytes) {}
  ~EventBatch();
  EventBatch(EventBatch&& other) noexcept;
  EventBatch& operator=(EventBatch&& other) noexcept;
  EventBatch(const EventBatch&) = delete;
  EventBatch& operator=(const EventBatch&) = delete;

  std::size_t size() const noexcept { return ends_.size(); }
  bool empty() const noexcept { return ends_.empty(); }
  bool keepsKeys() const noexcept { return keys_ == DedupKeys::Kept; }
  DedupKeys keys() const noexcept { return keys_; }
  std::size_t maxBytes() const noexcept { return maxBytes_; }
  BatchMemory* memory() const noexcept { return memory_; }
  // The size of the batch's JSON array as it stands.
  std::size_t bytes() const noexcept { return end_ - begin_ + 2; }
  // True once an event was refused for the byte budget.
  bool full() const noexcept { return full_; }
  // Room for about this many events and bytes of JSON after the last one (at most the budget).
  void reserve(std::size_t events, std::size_t bytes);

  // Writes the next event's object with `write(out)`, which runs twice on the same values:
  // over an EventRoom, which measures the most bytes it can take, then over an EventText that
  // writes it. The event is ended by endEvent with its key. False when the event would pass
  // the budget: nothing is written, the batch is full and endEvent is not called.
  template <class Write>
  bool writeEvent(Write write);
  // The same, but the event goes before all others: the order of a source whose newest
  // events are read last.
  template <class Write>
  bool writeEventFirst(Write write);
  // Ends the event written last; `key` is its de-duplication key (empty: none, always kept).
  void endEvent(std::string_view key);
  // Encodes `event` after all others, or before them (with its own key when the batch keeps
  // keys); false as writeEvent.
  bool add(const Event& event);
  bool addFirst(const Event& event);
  // An already encoded event's object, after all others; false as writeEvent.
  bool addEncoded(std::string_view json, std::string_view key);

  // Puts the events in the opposite order, in place: a source that reads oldest first still
  // lists its events newest first.
  void reverse() noexcept;

  // The JSON object of event `i`, and its key (empty when the batch keeps none).
  std::string_view eventJson(std::size_t i) const noexcept;
  std::string_view key(std::size_t i) const noexcept;

  // The batch as one JSON array, valid until the batch changes.
  std::string_view json() noexcept;
  // The same as a string of its own; the batch is left empty.
  std::string take() &&;

 private:
  enum class Place { Last, First };
  template <class Write>
  bool write(Write write, Place place);
  bool addRecord(const Event& event, Place place);
  bool addText(std::string_view json, std::string_view key, Place place);
  // Whether `bytes` more (its comma included) stay within the budget.
  bool withinBudget(std::size_t bytes) const noexcept;
  // The same, but the pass's first event is always taken.
  bool admits(std::size_t bytes) const noexcept {
    return (empty() && usedBytes_ == 0) || withinBudget(bytes);
  }
  // Makes room for `bytes` after the last event or before the first, moving the events when
  // the block lacks it.
  void makeRoom(std::size_t bytes, Place place);
  // Moves the events to `to` (the block itself or a new one), starting at `at`.
  void moveEvents(char* to, std::size_t at) noexcept;
  // Places `json` as an event's text; the event is pending until endEvent.
  void place(std::string_view json, Place place);
  // Makes room for an event's text of exactly `bytes`, its comma placed, and returns where
  // the text goes; the event is pending until endEvent.
  char* claim(std::size_t bytes, Place place);
  std::size_t eventStart(std::size_t i) const noexcept {
    return i == 0 ? begin_ : ends_[i - 1] + 1;
  }
  void release() noexcept;

  DedupKeys keys_;
  std::size_t maxBytes_;
  BatchMemory* memory_;
  std::size_t usedBytes_;
  BatchMemory::Block block_;
  // The events' objects, joined by commas, lie in [begin_, end_) of block_, with a byte kept
  // free on either side for the array's brackets.
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::deque<std::size_t> ends_;  // where each event's object ends in block_, in array order
  std::string keyText_;
  std::deque<std::pair<std::size_t, std::size_t>> keySpans_;  // each event's key in keyText_
  bool full_ = false;
  Place pending_ = Place::Last;  // where the event written last went
  std::size_t pendingEnd_ = 0;   // and where its object ends
  std::string scratch_;          // an event written aside, to learn its exact size
};

// The two passes of EventBatch::writeEvent. Running one function over both keeps the room
// measured and the bytes written from drifting apart.
// `plainQuoted` takes a value known to hold no byte that JSON escapes (isCompactPlainASCII), which
// is quoted as it stands; when every value an event quotes is such, its room is its exact size.
class EventRoom {
 public:
  void raw(std::string_view text) noexcept { bytes_ += text.size(); }
  void quoted(std::string_view value) noexcept {
    bytes_ += json::QuotedSizeBound(value.size());
    exact_ = false;
  }
  void plainQuoted(std::string_view value) noexcept { bytes_ += value.size() + 2; }
  std::size_t bytes() const noexcept { return bytes_; }
  bool exact() const noexcept { return exact_; }

 private:
  std::size_t bytes_ = 0;
  bool exact_ = true;
};
class EventText {
 public:
  explicit EventText(char* at) noexcept : at_(at) {}
  void raw(std::string_view text) noexcept {
    std::memcpy(at_, text.data(), text.size());
    at_ += text.size();
  }
  void quoted(std::string_view value) noexcept { at_ = json::WriteQuoted(at_, value); }
  void plainQuoted(std::string_view value) noexcept {
    *at_++ = '"';
    raw(value);
    *at_++ = '"';
  }
  char* end() const noexcept { return at_; }

 private:
  char* at_;
};

// The same writing appended to a string: the members an encoder writes once for a whole source.
class AppendedText {
 public:
  explicit AppendedText(std::string& text) noexcept : text_(text) {}
  void raw(std::string_view text) { text_.append(text); }
  void quoted(std::string_view value) { json::AppendQuoted(text_, value); }

 private:
  std::string& text_;
};

// A member of an event: `quotedKeyColon` (the comma before it when one is due, the quoted key,
// its colon), then `value` quoted. The optional form writes nothing for an empty value: the
// members an event leaves out when empty.
template <class Out>
void writeMember(Out& out, std::string_view quotedKeyColon, std::string_view value) {
  out.raw(quotedKeyColon);
  out.quoted(value);
}
template <class Out>
void writeOptionalMember(Out& out, std::string_view quotedKeyColon, std::string_view value) {
  if (!value.empty()) writeMember(out, quotedKeyColon, value);
}

template <class Write>
bool EventBatch::writeEvent(Write write) {
  return this->write(std::move(write), Place::Last);
}

template <class Write>
bool EventBatch::writeEventFirst(Write write) {
  return this->write(std::move(write), Place::First);
}

template <class Write>
bool EventBatch::write(Write write, Place place) {
  EventRoom room;
  write(room);
  const std::size_t comma = empty() ? 0 : 1;
  // An exact room is the event's size: it is written where it goes, at either end.
  if (room.exact()) {
    if (!admits(comma + room.bytes())) {
      full_ = true;
      return false;
    }
    EventText out(claim(room.bytes(), place));
    write(out);
    return true;
  }
  // Written in place when its room is there after the last event and within the budget: the
  // common case of a batch in order. Otherwise written aside first, which gives its exact size
  // for the budget and the room it needs.
  if (place == Place::Last && end_ + comma + room.bytes() < block_.capacity &&
      withinBudget(comma + room.bytes())) {
    block_.back(end_, end_ + comma + room.bytes() + 1);
    char* at = block_.data.get() + end_;
    if (comma != 0) *at++ = ',';
    EventText out(at);
    write(out);
    end_ = static_cast<std::size_t>(out.end() - block_.data.get());
    pendingEnd_ = end_;
    pending_ = place;
    return true;
  }
  scratch_.resize_and_overwrite(room.bytes(), [&](char* p, std::size_t) noexcept {
    EventText out(p);
    write(out);
    return static_cast<std::size_t>(out.end() - p);
  });
  if (!admits(comma + scratch_.size())) {
    full_ = true;
    return false;
  }
  this->place(scratch_, place);
  return true;
}

}  // namespace quillmere::logs
