// Normalising the configured sources into journal and file sources, their stable identities, and
// the classification tables.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logs/source_config.h"

namespace quillmere::logs {

// A normalised source read from the system journal (kinds "journal" and "service").
struct JournalSource {
  std::string ID;
  std::string Kind;
  std::string Unit;
  std::string Name;
  std::string Parser;
  std::string Category;
  std::string EventType;
  MatchMap IncludeMatches;
  MatchMap ExcludeMatches;
  friend bool operator==(const JournalSource&, const JournalSource&) = default;
};

// A normalised source read from a log file.
struct FileSource {
  std::string ID;
  std::string Path;
  std::string Name;
  std::string Parser;
  std::string Category;
  std::string EventType;
  // The directories the file must resolve into; absent: any file (SourceConfig::FileRoots).
  std::optional<std::vector<std::string>> Roots = std::nullopt;
  friend bool operator==(const FileSource&, const FileSource&) = default;
};

// The source read when no configured source is usable.
JournalSource defaultJournalSource();

struct NormalizedSources {
  std::vector<JournalSource> journal;
  std::vector<FileSource> files;
};
NormalizedSources normalizeSources(const std::vector<SourceConfig>& sources);

// The fields that make a source what it is, in field order and joined by the byte 0x1F: Kind,
// Name, ServiceUnit, FilePath, Parser, Category and EventType trimmed (Kind and Parser also
// lower-cased), then the canonical texts of the two match maps. A source's derived identity
// and the source list's signature are both built from it, so they cannot drift apart: were
// they to, read positions would be reset, or kept for other sources, without a word.
std::string sourceIdentityText(const SourceConfig& source);
// The trimmed SourceID, or else "src-" and the first 16 hex digits of the SHA-256 of
// sourceIdentityText.
std::string sourceStateID(const SourceConfig& source);
std::string normalizeParser(std::string_view parser);
MatchMap normalizeMatches(const MatchMap& in);
std::vector<std::string> appendUniqueStrings(const std::vector<std::string>& base,
                                             const std::vector<std::string>& values);
std::string encodeMatchMap(const MatchMap& in);
std::string_view defaultEventType(std::string_view category);
std::string defaultCategoryForService(std::string_view unit);
// The category of a journal entry from its unit and syslog identifier (exact, with case).
std::string_view categorize(std::string_view unit, std::string_view identifier);

}  // namespace quillmere::logs
