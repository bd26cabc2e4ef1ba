// One log source, the one record of it the whole agent shares: a source of the configuration
// file's log_sources, one of the server's log configuration, and what the collector is handed
// before it normalises it. The configuration file is its only JSON form the agent writes.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace quillmere {

// A journal field's name -> the values it may have.
using MatchMap = std::map<std::string, std::vector<std::string>>;

struct LogSource {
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
  // A configured source's switch: absent means enabled. The server's sources have none.
  std::optional<bool> Enabled = std::nullopt;
  // For a file source that someone other than the host's operator named (the server): the
  // directories its file must lie in once its path is resolved. Absent: no restriction. It
  // has no JSON form.
  std::optional<std::vector<std::string>> FileRoots = std::nullopt;

  friend bool operator==(const LogSource&, const LogSource&) = default;
};

// The members of a source's JSON object, in record order: the one list of its keys.
struct LogSourceMember {
  std::string_view key;
  std::variant<std::string LogSource::*, MatchMap LogSource::*, std::optional<bool> LogSource::*>
      field;
};
inline constexpr std::array<LogSourceMember, 11> kLogSourceMembers{{
    {"source_id", &LogSource::SourceID},
    {"kind", &LogSource::Kind},
    {"name", &LogSource::Name},
    {"service_unit", &LogSource::ServiceUnit},
    {"file_path", &LogSource::FilePath},
    {"parser", &LogSource::Parser},
    {"include_matches", &LogSource::IncludeMatches},
    {"exclude_matches", &LogSource::ExcludeMatches},
    {"category", &LogSource::Category},
    {"event_type", &LogSource::EventType},
    {"enabled", &LogSource::Enabled},
}};

// Whether a decoded source reads "enabled": only the configuration file's sources have it; a
// server's source's member of that name is not the agent's to read.
enum class EnabledMember { Read, Ignored };

// Decodes one source from `value`, an object or null (an empty source), reading its members in
// record order and stopping at the first of the wrong kind. A value that is no object is
// "cannot decode <kind> into <what> (expected an object)".
Status DecodeLogSource(const json::Value& value, std::string_view what, EnabledMember enabled,
                       LogSource& out);

// What DecodeLogSource reads of a source's object, for decoders that keep no more of a list
// of sources than that (json::ForEachRecord).
const json::RecordShape& LogSourceShape(EnabledMember enabled);

// Writes the configuration file's form of `source`: "kind" always, every other member only
// when it is set.
void WriteLogSource(json::Writer& w, const LogSource& source);

}  // namespace quillmere
