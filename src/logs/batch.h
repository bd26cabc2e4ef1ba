// The events of a pass as they are sent, already encoded. Sources encode each event straight into
// the batch, in the order it is sent; the finished batch is the request body (and the spool file)
// as it is, never copied or rebuilt.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "logs/event.h"

namespace quillmere::logs {

// Whether a batch keeps the de-duplication key of each event. A pass over a single source
// has nothing to de-duplicate (every key of one source is unique), and its keys would cost
// about a tenth of the batch's size.
enum class DedupKeys { Kept, Dropped };

class EventBatch {
 public:
  explicit EventBatch(DedupKeys keys = DedupKeys::Kept) : keys_(keys) {}

  std::size_t size() const noexcept { return ends_.size(); }
  bool empty() const noexcept { return ends_.empty(); }
  bool keepsKeys() const noexcept { return keys_ == DedupKeys::Kept; }
  // Room for about this many events and bytes of JSON.
  void reserve(std::size_t events, std::size_t bytes);

  // The text the next event's JSON object is appended to, up to endEvent: the batch's own
  // buffer, with the separator from the previous event already written.
  std::string& beginEvent();
  // Ends the event begun last; `key` is its de-duplication key (empty: none, always kept).
  void endEvent(std::string_view key);
  // Writes the next event's object with `write(out)`, which runs twice on the same values:
  // over an EventRoom, which measures the most bytes it can take, then over an EventText that
  // writes it into room of that size. Ended by endEvent, as beginEvent's.
  template <class Write>
  void writeEvent(Write write);
  // Encodes `event` as the next one (with its own key when the batch keeps keys).
  void add(const Event& event);

  // Puts the events in the opposite order, in place: a source that reads oldest first still
  // lists its events newest first.
  void reverse() noexcept;

  // The JSON object of event `i`, and its key (empty when the batch keeps none).
  std::string_view eventJson(std::size_t i) const noexcept;
  std::string_view key(std::size_t i) const noexcept;

  // The batch as one JSON array; the batch is left empty.
  std::string take() &&;

 private:
  std::size_t eventStart(std::size_t i) const noexcept { return i == 0 ? 1 : ends_[i - 1] + 1; }

  DedupKeys keys_;
  std::string text_ = "[";
  std::vector<std::size_t> ends_;  // where each event's object ends in text_
  std::string keyText_;
  std::vector<std::size_t> keyEnds_;  // where each event's key ends in keyText_
};

// The two passes of EventBatch::writeEvent. Running one function over both keeps the room
// measured and the bytes written from drifting apart.
class EventRoom {
 public:
  void raw(std::string_view text) noexcept { bytes_ += text.size(); }
  void quoted(std::string_view value) noexcept { bytes_ += json::QuotedSizeBound(value.size()); }
  std::size_t bytes() const noexcept { return bytes_; }

 private:
  std::size_t bytes_ = 0;
};
class EventText {
 public:
  explicit EventText(char* at) noexcept : at_(at) {}
  void raw(std::string_view text) noexcept {
    std::memcpy(at_, text.data(), text.size());
    at_ += text.size();
  }
  void quoted(std::string_view value) noexcept { at_ = json::WriteQuoted(at_, value); }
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
void EventBatch::writeEvent(Write write) {
  EventRoom room;
  write(room);
  const auto writeAt = [&](std::string& text, std::size_t at) {
    text.resize_and_overwrite(at + room.bytes(), [&](char* p, std::size_t) noexcept {
      EventText out(p + at);
      write(out);
      return static_cast<std::size_t>(out.end() - p);
    });
  };
  std::string& text = beginEvent();
  if (text.size() + room.bytes() <= text.capacity()) {
    writeAt(text, text.size());
    return;
  }
  // The room, six bytes a byte of text, is more than the batch's reserve has left: written
  // aside, so that the batch moves (and is copied whole) only when what is written does not
  // fit, as when it was appended to.
  std::string aside;
  writeAt(aside, 0);
  text.append(aside);
}

}  // namespace quillmere::logs
