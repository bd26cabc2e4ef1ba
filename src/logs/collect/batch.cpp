// The encoded batch: the events' objects in one block, growing after the last event or before
// the first, the end of each event's object beside it.
#include "logs/batch.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "common/json.h"
#include "logs/collect/dedup.h"

namespace quillmere::logs {

namespace {

constexpr std::size_t kPage = 4096;
// The least and the most a step asks for beyond what a write needs: about half of what that
// end holds already, so a small batch holds few pages it does not use.
constexpr std::size_t kLeastStep = std::size_t{64} << 10;
constexpr std::size_t kMostStep = std::size_t{2} << 20;

std::size_t stepAfter(std::size_t held) { return std::clamp(held / 2, kLeastStep, kMostStep); }

}  // namespace

BatchMemory::Block BatchMemory::Fresh(std::size_t bytes) {
  // Left uncleared: pages that are never written are never backed.
  Block block;
  block.data = std::make_unique_for_overwrite<char[]>(bytes);
  block.capacity = bytes;
  block.backedFrom = bytes;
  return block;
}

void BatchMemory::Block::back(std::size_t from, std::size_t to) noexcept {
  std::size_t lo = 0;
  std::size_t hi = 0;
  if (to > backedTo && from < backedTo + kPage) {
    lo = backedTo;
    hi = std::min(capacity, std::max(to, backedTo + stepAfter(backedTo)));
    backedTo = hi;
  } else if (from < backedFrom && to + kPage > backedFrom) {
    hi = backedFrom;
    const std::size_t step = stepAfter(capacity - backedFrom);
    lo = std::min(from, backedFrom - std::min(backedFrom, step));
    backedFrom = lo;
  } else {
    return;  // inside what is backed, or in the middle: left to page faults
  }
  // Whole pages inside the block only: the range widened to the pages it touches, but for
  // a page that reaches past either end of the block, which is left to a fault.
  const auto base = reinterpret_cast<std::uintptr_t>(data.get());
  std::uintptr_t first = (base + lo) / kPage * kPage;
  if (first < base) first += kPage;
  std::uintptr_t end = (base + hi + kPage - 1) / kPage * kPage;
  if (end > base + capacity) end -= kPage;
  // Only advice: a kernel without it (before Linux 5.14) faults the pages in as they are
  // written.
  if (end > first) (void)::madvise(data.get() + (first - base), end - first, MADV_POPULATE_WRITE);
}

BatchMemory::Block BatchMemory::take(std::size_t bytes) {
  if (kept_.capacity >= bytes && kept_.data) return std::exchange(kept_, Block{});
  return Fresh(bytes);
}

void BatchMemory::giveBack(Block block) noexcept {
  if (!block.data || block.capacity > keepAtMost_ || block.capacity <= kept_.capacity) return;
  kept_ = std::move(block);
}

EventBounds EventBounds::after(const EventBatch& batch) const noexcept {
  EventBounds next = *this;
  // The events of the next source's batch join these after a comma, without its brackets.
  if (!batch.empty()) next.usedBytes = batch.bytes() - 1;
  return next;
}

EventBatch::EventBatch(DedupKeys keys, std::size_t maxBytes, BatchMemory* memory,
                       std::size_t usedBytes)
    : keys_(keys), maxBytes_(maxBytes), memory_(memory), usedBytes_(usedBytes) {}

EventBatch::~EventBatch() { release(); }

EventBatch::EventBatch(EventBatch&& other) noexcept
    : keys_(other.keys_),
      maxBytes_(other.maxBytes_),
      memory_(other.memory_),
      usedBytes_(other.usedBytes_),
      block_(std::exchange(other.block_, {})),
      begin_(std::exchange(other.begin_, 0)),
      end_(std::exchange(other.end_, 0)),
      ends_(std::move(other.ends_)),
      keyText_(std::move(other.keyText_)),
      keySpans_(std::move(other.keySpans_)),
      full_(std::exchange(other.full_, false)),
      pending_(other.pending_) {
  other.ends_.clear();
  other.keyText_.clear();
  other.keySpans_.clear();
}

EventBatch& EventBatch::operator=(EventBatch&& other) noexcept {
  if (this == &other) return *this;
  release();
  keys_ = other.keys_;
  maxBytes_ = other.maxBytes_;
  memory_ = other.memory_;
  usedBytes_ = other.usedBytes_;
  block_ = std::exchange(other.block_, {});
  begin_ = std::exchange(other.begin_, 0);
  end_ = std::exchange(other.end_, 0);
  ends_ = std::move(other.ends_);
  keyText_ = std::move(other.keyText_);
  keySpans_ = std::move(other.keySpans_);
  full_ = std::exchange(other.full_, false);
  pending_ = other.pending_;
  other.ends_.clear();
  other.keyText_.clear();
  other.keySpans_.clear();
  return *this;
}

void EventBatch::release() noexcept {
  if (memory_ != nullptr && block_.data) memory_->giveBack(std::move(block_));
  block_ = {};
  begin_ = end_ = 0;
}

bool EventBatch::withinBudget(std::size_t bytes) const noexcept {
  const std::size_t used = usedBytes_ + this->bytes();
  return used <= maxBytes_ && bytes <= maxBytes_ - used;
}

void EventBatch::reserve(std::size_t events, std::size_t bytes) {
  (void)events;  // the events' ends grow in blocks of their own
  // Within the budget, brackets included: a larger block would not be kept for the next pass.
  makeRoom(std::min(bytes, maxBytes_ - std::min<std::size_t>(maxBytes_, 2)), Place::Last);
}

void EventBatch::moveEvents(char* to, std::size_t at) noexcept {
  const std::size_t held = end_ - begin_;
  if (held != 0) std::memmove(to + at, block_.data.get() + begin_, held);
  for (std::size_t& end : ends_) end = end - begin_ + at;
  begin_ = at;
  end_ = at + held;
}

void EventBatch::makeRoom(std::size_t bytes, Place place) {
  const std::size_t held = end_ - begin_;
  const std::size_t needed = held + bytes + 2;
  // The events go to the end of the block that leaves the free room where the next one is
  // written.
  const auto startIn = [&](std::size_t capacity) {
    return place == Place::Last ? 1 : capacity - 1 - held;
  };
  if (block_.data && block_.capacity >= needed) {
    const std::size_t room = place == Place::Last ? block_.capacity - end_ - 1 : begin_ - 1;
    if (held == 0 || room < bytes) moveEvents(block_.data.get(), startIn(block_.capacity));
    return;
  }
  // A batch with a budget takes a block of the budget at once: it never needs more (but for
  // a first event larger than the budget), and is never moved. Pages it does not reach are
  // never backed. Without a budget it doubles.
  const std::size_t capacity = maxBytes_ != kUnboundedBatchBytes
                                   ? std::max(needed, maxBytes_)
                                   : std::max(needed, 2 * block_.capacity);
  BatchMemory::Block fresh =
      memory_ != nullptr ? memory_->take(capacity) : BatchMemory::Fresh(capacity);
  moveEvents(fresh.data.get(), startIn(fresh.capacity));
  if (memory_ != nullptr && block_.data) memory_->giveBack(std::move(block_));
  block_ = std::move(fresh);
}

void EventBatch::place(std::string_view json, Place place) {
  std::memcpy(claim(json.size(), place), json.data(), json.size());
}

char* EventBatch::claim(std::size_t bytes, Place place) {
  const std::size_t comma = empty() ? 0 : 1;
  makeRoom(bytes + comma, place);
  char* data = block_.data.get();
  pending_ = place;
  if (place == Place::Last) {
    block_.back(end_, end_ + comma + bytes + 1);
    char* at = data + end_;
    if (comma != 0) *at++ = ',';
    end_ += comma + bytes;
    pendingEnd_ = end_;
    return at;
  }
  block_.back(begin_ - comma - bytes - 1, begin_);
  if (comma != 0) data[--begin_] = ',';
  pendingEnd_ = begin_;  // the comma before the old first event, or the end of an empty batch
  begin_ -= bytes;
  return data + begin_;
}

void EventBatch::endEvent(std::string_view key) {
  const bool kept = keys_ == DedupKeys::Kept;
  const std::pair<std::size_t, std::size_t> keySpan{keyText_.size(), key.size()};
  if (kept) keyText_.append(key);
  if (pending_ == Place::Last) {
    ends_.push_back(pendingEnd_);
    if (kept) keySpans_.push_back(keySpan);
  } else {
    ends_.push_front(pendingEnd_);
    if (kept) keySpans_.push_front(keySpan);
  }
}

bool EventBatch::add(const Event& event) { return addRecord(event, Place::Last); }

bool EventBatch::addFirst(const Event& event) { return addRecord(event, Place::First); }

bool EventBatch::addRecord(const Event& event, Place place) {
  scratch_.clear();
  json::Writer w(scratch_);
  event.writeJson(w);
  return addText(scratch_, keys_ == DedupKeys::Kept ? eventDedupKey(event) : std::string(), place);
}

bool EventBatch::addEncoded(std::string_view json, std::string_view key) {
  return addText(json, key, Place::Last);
}

bool EventBatch::addText(std::string_view json, std::string_view key, Place place) {
  const std::size_t comma = empty() ? 0 : 1;
  if (!admits(comma + json.size())) {
    full_ = true;
    return false;
  }
  this->place(json, place);
  endEvent(key);
  return true;
}

void EventBatch::reverse() noexcept {
  if (ends_.size() < 2) return;
  // In place: the events' text reversed as a whole, then each event's bytes put back in their
  // order; the commas between them stay commas.
  char* const data = block_.data.get();
  std::reverse(data + begin_, data + end_);
  // Each event's size, then in the new order: the last event comes first.
  for (std::size_t i = ends_.size(); i-- > 0;) ends_[i] -= i == 0 ? begin_ : ends_[i - 1] + 1;
  std::reverse(ends_.begin(), ends_.end());
  std::size_t at = begin_;
  for (std::size_t& end : ends_) {
    std::reverse(data + at, data + at + end);
    end += at;
    at = end + 1;
  }
  std::reverse(keySpans_.begin(), keySpans_.end());
}

std::string_view EventBatch::eventJson(std::size_t i) const noexcept {
  const std::size_t start = eventStart(i);
  return {block_.data.get() + start, ends_[i] - start};
}

std::string_view EventBatch::key(std::size_t i) const noexcept {
  if (keys_ == DedupKeys::Dropped) return {};
  const auto [start, size] = keySpans_[i];
  return std::string_view(keyText_).substr(start, size);
}

std::string_view EventBatch::json() noexcept {
  if (!block_.data) return "[]";
  block_.data[begin_ - 1] = '[';
  block_.data[end_] = ']';
  return {block_.data.get() + begin_ - 1, end_ - begin_ + 2};
}

std::string EventBatch::take() && {
  std::string out(json());
  release();
  ends_.clear();
  keyText_.clear();
  keySpans_.clear();
  full_ = false;
  return out;
}

namespace {

// Claims the keys of `src` in `seen`, which holds none yet; false (and `seen` empty again) when
// a key comes twice, which one source's events do not do unless they lack their own keys.
bool claimAllKeys(const EventBatch& src, SeenKeys& seen) {
  for (std::size_t i = 0; i < src.size(); ++i) {
    const std::string_view key = src.key(i);
    if (!key.empty() && !seen.emplace(key).second) {
      seen.clear();
      return false;
    }
  }
  return true;
}

}  // namespace

void appendUniqueEvents(EventBatch& dst, EventBatch&& src, SeenKeys& seen, std::size_t limit) {
  // The first batch of a pass is mostly taken whole: moved, not copied event by event.
  if (dst.empty() && seen.empty() && src.size() <= limit && src.bytes() <= dst.maxBytes() &&
      claimAllKeys(src, seen)) {
    dst = std::move(src);
    return;
  }
  for (std::size_t i = 0; i < src.size(); ++i) {
    if (dst.size() >= limit) break;
    const std::string_view key = src.key(i);
    // One search per event: where the key is, or where it goes once the event is in.
    const auto at = key.empty() ? seen.end() : seen.lower_bound(key);
    if (at != seen.end() && *at == key) continue;
    if (!dst.addEncoded(src.eventJson(i), key)) break;
    if (!key.empty()) seen.emplace_hint(at, key);
  }
}

}  // namespace quillmere::logs
