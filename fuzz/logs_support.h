// What the log fuzz targets share: an event as a file source builds it, the check that an
// event's JSON form (the batch body and spool file) reads back, and a pattern's groups as RE2
// itself finds them, to hold the parsers' hand-written walks against.
#pragma once

#include <re2/re2.h>

#include <array>
#include <optional>
#include <string>

#include "common/json.h"
#include "fuzz_support.h"
#include "logs/event.h"

namespace quillmere::fuzz {

inline logs::Event FileEvent(std::string_view message) {
  logs::Event e;
  e.Timestamp = "2024-01-02T03:04:05Z";
  e.SourceKind = "file";
  e.SourceName = "/var/log/app.log";
  e.Category = "system";
  e.EventType = "file.line";
  e.Message = std::string(message);
  return e;
}

// The event as the server receives it: one JSON array that the reader reads whole.
inline void CheckEncodable(const logs::Event& e) {
  const logs::Event events[] = {e};
  const std::string body = logs::EncodeEvents(events);
  FUZZ_CHECK_DETAIL(fuzz::ValidUTF8(body), body);
  const StatusOr<json::Value> read = json::Parse(body);
  FUZZ_CHECK_DETAIL(read && read->is_array() && read->size() == 1, body);
  FUZZ_CHECK((*read)[0].contains("timestamp"));
}

// The groups of `re` (N of them) in `line`, or nullopt when it does not match.
template <std::size_t N>
std::optional<std::array<std::string_view, N>> Groups(const RE2& re, std::string_view line) {
  std::array<re2::StringPiece, N + 1> groups;
  if (!re.Match(line, 0, line.size(), RE2::UNANCHORED, groups.data(), N + 1)) return std::nullopt;
  std::array<std::string_view, N> out;
  for (std::size_t i = 0; i < N; ++i)
    out[i] = std::string_view(groups[i + 1].data(), groups[i + 1].size());
  return out;
}

}  // namespace quillmere::fuzz
