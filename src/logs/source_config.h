// One log source as the collector is given it, before normalisation: filled field by field
// from a configured source or from one the server sent.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quillmere::logs {

using MatchMap = std::map<std::string, std::vector<std::string>>;

// One log source before normalisation, filled from a configured or a server-sent source.
struct SourceConfig {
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
  // For a file source that someone other than the host's operator named (the server): the
  // directories its file must lie in once its path is resolved. Absent: no restriction.
  std::optional<std::vector<std::string>> FileRoots = std::nullopt;
};

}  // namespace quillmere::logs
