// The events of an encoded batch read back as records, for tests that look at members.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "logs/batch.h"
#include "logs/event.h"

namespace quillmere::logs {

// Pairs each JSON member name with the Event string it fills and copies those that are present.
// Text that does not parse marks the running test as failed and gives an empty event, so the
// caller goes on; text that parses to something other than an object gives an empty event without
// that mark.
inline Event decodedEvent(std::string_view text) {
  Event event;
  StatusOr<json::Value> parsed = json::Parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  if (!parsed.has_value() || !parsed->is_object()) return event;
  std::pair<const char*, std::string*> members[] = {
      {"timestamp", &event.Timestamp},    {"category", &event.Category},
      {"event_type", &event.EventType},   {"source_kind", &event.SourceKind},
      {"source_name", &event.SourceName}, {"unit", &event.Unit},
      {"priority", &event.Priority},      {"hostname", &event.Hostname},
      {"username", &event.Username},      {"principal", &event.Principal},
      {"source_ip", &event.SourceIP},     {"session_id", &event.SessionID},
      {"message", &event.Message},        {"raw", &event.Raw},
  };
  for (auto [key, field] : members) {
    // A member missing from the JSON leaves its field empty, so in the record it looks the same as
    // an empty string.
    if (const auto it = parsed->find(key); it != parsed->end()) *field = it->get<std::string>();
  }
  if (const auto fields = parsed->find("fields"); fields != parsed->end()) {
    for (const auto& [key, value] : fields->items()) {
      event.Fields.emplace(key, value.get<std::string>());
    }
  }
  return event;
}

// Every event of `batch`, in order.
inline std::vector<Event> decoded(const EventBatch& batch) {
  std::vector<Event> out;
  out.reserve(batch.size());
  // The strings are copied out of the batch's text, so the records may outlive the batch.
  for (std::size_t i = 0; i < batch.size(); ++i) out.push_back(decodedEvent(batch.eventJson(i)));
  return out;
}

}  // namespace quillmere::logs
