// The event record the collector produces and the server receives, and its JSON form: the
// body of a log batch and the content of a spool file.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "common/json.h"
#include "logs/instant.h"

namespace quillmere::logs {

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

}  // namespace quillmere::logs
