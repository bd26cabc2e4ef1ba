// The encoded batch: one growing JSON array, the end of each event's object beside it.
#include "logs/batch.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/memory.h"
#include "logs/collect/dedup.h"

namespace quillmere::logs {

void EventBatch::reserve(std::size_t events, std::size_t bytes) {
  ends_.reserve(events);
  text_.reserve(bytes + 2);
  memory::PreferHugePages(text_);
  if (keys_ == DedupKeys::Kept) keyEnds_.reserve(events);
}

std::string& EventBatch::beginEvent() {
  if (!ends_.empty()) text_ += ',';
  return text_;
}

void EventBatch::endEvent(std::string_view key) {
  ends_.push_back(text_.size());
  if (keys_ == DedupKeys::Dropped) return;
  keyText_.append(key);
  keyEnds_.push_back(keyText_.size());
}

void EventBatch::add(const Event& event) {
  json::Writer w(beginEvent());
  event.writeJson(w);
  endEvent(keys_ == DedupKeys::Kept ? eventDedupKey(event) : std::string());
}

namespace {

// Reverses the order of the pieces of `text` that end at `ends` (one separator byte after
// each but the last when `gap` is 1), in place: the whole span reversed, then each piece's
// bytes put back in their order. `ends` becomes the pieces' new ends.
void reversePieces(std::string& text, std::size_t begin, std::vector<std::size_t>& ends,
                   std::size_t gap) noexcept {
  if (ends.size() < 2) return;
  std::reverse(text.begin() + static_cast<std::ptrdiff_t>(begin),
               text.begin() + static_cast<std::ptrdiff_t>(ends.back()));
  // Each piece's size, then in the new order: the last piece comes first.
  for (std::size_t i = ends.size(); i-- > 0;) ends[i] -= i == 0 ? begin : ends[i - 1] + gap;
  std::reverse(ends.begin(), ends.end());
  std::size_t at = begin;
  for (std::size_t& end : ends) {
    const auto first = text.begin() + static_cast<std::ptrdiff_t>(at);
    std::reverse(first, first + static_cast<std::ptrdiff_t>(end));
    end += at;
    at = end + gap;
  }
}

}  // namespace

void EventBatch::reverse() noexcept {
  reversePieces(text_, 1, ends_, 1);  // after the '[', a ',' between the objects
  if (keys_ == DedupKeys::Kept) reversePieces(keyText_, 0, keyEnds_, 0);
}

std::string_view EventBatch::eventJson(std::size_t i) const noexcept {
  const std::size_t start = eventStart(i);
  return std::string_view(text_).substr(start, ends_[i] - start);
}

std::string_view EventBatch::key(std::size_t i) const noexcept {
  if (keys_ == DedupKeys::Dropped) return {};
  const std::size_t start = i == 0 ? 0 : keyEnds_[i - 1];
  return std::string_view(keyText_).substr(start, keyEnds_[i] - start);
}

std::string EventBatch::take() && {
  text_.push_back(']');
  std::string out;
  out.swap(text_);
  text_.push_back('[');
  ends_.clear();
  keyText_.clear();
  keyEnds_.clear();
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
  if (dst.empty() && seen.empty() && src.size() <= limit && claimAllKeys(src, seen)) {
    dst = std::move(src);
    return;
  }
  for (std::size_t i = 0; i < src.size(); ++i) {
    if (dst.size() >= limit) break;
    const std::string_view key = src.key(i);
    if (!key.empty() && !seen.emplace(key).second) continue;
    dst.beginEvent().append(src.eventJson(i));
    dst.endEvent(key);
  }
}

}  // namespace quillmere::logs
