// The event record: its JSON form and the batch encoding.
#include "logs/event.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "logs/instant.h"

namespace quillmere::logs {

// Keeps the pairs of a FieldMap sorted by key in one vector and turns events into JSON. An insert
// either appends past the last key or goes where lowerBound points, so the order holds without a
// separate sort and lookups can search by halves. EncodeEvents reserves an estimated size, then
// AppendEvents passes one writer through the writeJson of each event, which writes Fields in the
// stored order.
std::vector<FieldMap::value_type>::iterator FieldMap::lowerBound(std::string_view key) noexcept {
  // Pairs are mostly added in key order: the end is the place to look first.
  if (items_.empty() || std::string_view(items_.back().first) < key) return items_.end();
  return std::lower_bound(
      items_.begin(), items_.end(), key,
      [](const value_type& item, std::string_view k) { return item.first < k; });
}

FieldMap::const_iterator FieldMap::find(std::string_view key) const noexcept {
  const auto it =
      std::lower_bound(items_.begin(), items_.end(), key,
                       [](const value_type& item, std::string_view k) { return item.first < k; });
  // The search gives the first key not below the wanted one: with "a" and "c" stored, "b" lands on
  // "c", so equality must still be tested.
  return it != items_.end() && it->first == key ? it : items_.end();
}

const std::string& FieldMap::at(std::string_view key) const {
  const auto it = find(key);
  if (it == end()) throw std::out_of_range("FieldMap::at");
  return it->second;
}

void FieldMap::assign(std::initializer_list<value_type> init) {
  items_.clear();
  items_.reserve(init.size());
  // Inserting through emplace sorts the pairs and lets the first duplicate win: {b,1}, {a,2},
  // {b,3} becomes a=2, b=1.
  for (const value_type& item : init) emplace(item.first, item.second);
}

void Event::writeJson(json::Writer& w) const {
  w.beginObject();
  w.member("timestamp", Timestamp);
  w.member("category", Category);
  w.member("event_type", EventType);
  // The order of this table is the order of the output; pointers spare copying the strings.
  const std::pair<std::string_view, const std::string*> optional[] = {
      {"source_kind", &SourceKind},
      {"source_name", &SourceName},
      {"unit", &Unit},
      {"priority", &Priority},
      {"hostname", &Hostname},
      {"username", &Username},
      {"principal", &Principal},
      {"source_ip", &SourceIP},
      {"session_id", &SessionID},
      {"message", &Message},
      {"raw", &Raw},
  };
  for (const auto& [key, value] : optional) {
    if (!value->empty()) w.member(key, *value);
  }
  if (!Fields.empty()) {
    w.key("fields");
    w.beginObject();
    for (const auto& [key, value] : Fields) w.member(key, value);
    w.endObject();
  }
  w.endObject();
}

void AppendEvents(std::string& out, std::span<const Event> events) {
  json::Writer w(out);
  w.beginArray();
  for (const Event& event : events) event.writeJson(w);
  w.endArray();
}

namespace {

// About the size of the JSON of `events` without escapes: reserving it spares a batch of a
// few hundred kilobytes the repeated growth of its string.
std::size_t encodedSizeHint(std::span<const Event> events) {
  constexpr std::size_t kMemberNames = 200;  // keys, quotes and separators of every member
  std::size_t size = 2;
  for (const Event& e : events) {
    size += kMemberNames + e.Timestamp.size() + e.Category.size() + e.EventType.size() +
            e.SourceKind.size() + e.SourceName.size() + e.Unit.size() + e.Priority.size() +
            e.Hostname.size() + e.Username.size() + e.Principal.size() + e.SourceIP.size() +
            e.SessionID.size() + e.Message.size() + e.Raw.size();
    // The 6 covers four quotes, a colon and a comma: key "pid" with value "42" counts 3 + 2 + 6 =
    // 11 bytes.
    for (const auto& [key, value] : e.Fields) size += key.size() + value.size() + 6;
  }
  return size;
}

}  // namespace

std::string EncodeEvents(std::span<const Event> events) {
  std::string out;
  // Only an estimate: escapes can make the text longer, and the string then grows as usual.
  out.reserve(encodedSizeHint(events));
  AppendEvents(out, events);
  return out;
}

Event NewEvent(const Time& ts) {
  Event event;
  AppendRFC3339(event.Timestamp, ts);
  return event;
}

}  // namespace quillmere::logs
