// Normalising configured log sources, their stable identities and the classification tables.
#include "logs/collect/sources.h"

#include <algorithm>
#include <array>
#include <set>

#include "common/strings.h"
#include "logs/shared/text.h"
#include "logs/source_config.h"

namespace quillmere::logs {
namespace {

std::string trimmed(std::string_view s) { return std::string(strings::TrimSpace(s)); }
std::string trimmedLower(std::string_view s) { return strings::ToLower(strings::TrimSpace(s)); }
// Callers pass text that is already trimmed, so a setting of blanks alone counts as unset and gets
// the fallback.
std::string orDefault(std::string value, std::string_view fallback) {
  return value.empty() ? std::string(fallback) : std::move(value);
}

}  // namespace

// The ID is fixed rather than hashed because Collect looks up the stored position under it. Under
// another ID the next pass would find no state and start as if it were the first.
JournalSource defaultJournalSource() {
  return JournalSource{.ID = "default-journal",
                       .Kind = "journal",
                       .Unit = "",
                       .Name = "journal",
                       .Parser = "none",
                       .Category = "system",
                       .EventType = "system",
                       .IncludeMatches = {},
                       .ExcludeMatches = {}};
}

// Parser names match without regard to case or outer blanks, so " JSON " gives "json". Any other
// name, the empty one included, becomes "none" instead of failing the source.
std::string normalizeParser(std::string_view parser) {
  std::string name = trimmedLower(parser);
  if (name == "json" || name == "syslog" || name == "nginx_access") return name;
  return "none";
}

// Merges by trimmed, case-insensitive comparison, and the spelling met first stays. Entries of
// `base` are copied as they are, even repeated ones; only `values` are trimmed and filtered. The
// result is sorted by byte, not in order of arrival: base {"B"} with values {" b ", "a"} gives
// {"B", "a"}.
std::vector<std::string> appendUniqueStrings(const std::vector<std::string>& base,
                                             const std::vector<std::string>& values) {
  std::vector<std::string> out = base;
  std::set<std::string, std::less<>> seen;
  for (const std::string& entry : out) seen.insert(trimmedLower(entry));
  for (const std::string& value : values) {
    std::string_view text = strings::TrimSpace(value);
    if (text.empty()) continue;
    if (seen.insert(strings::ToLower(text)).second) out.emplace_back(text);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Names keep their case. A name whose values are all blank is dropped whole, so no entry of the
// result has an empty value list.
MatchMap normalizeMatches(const MatchMap& in) {
  MatchMap out;
  for (const auto& [key, values] : in) {
    std::string name = trimmed(key);
    if (name.empty()) continue;
    std::vector<std::string> kept;
    for (const std::string& value : values) {
      if (!strings::TrimSpace(value).empty()) kept.push_back(trimmed(value));
    }
    if (!kept.empty()) out[std::move(name)] = appendUniqueStrings({}, kept);
  }
  return out;
}

std::string encodeMatchMap(const MatchMap& in) {
  std::string out;
  for (const auto& [key, values] : in) {  // std::map: keys already in ascending byte order
    if (!out.empty()) out += ';';
    out += key;
    out += '=';
    // Sorting a copy makes the text independent of the configured order: B=[2,1] and A=[x] give
    // "A=x;B=1,2", so reordering values leaves a derived ID unchanged.
    std::vector<std::string> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    for (std::size_t i = 0; i < sorted.size(); ++i) {
      if (i > 0) out += ',';
      out += sorted[i];
    }
  }
  return out;
}

// The match maps go in as configured, not normalised, so blanks inside them count. SourceID and
// FileRoots are left out: changing the roots alone keeps the derived ID and with it the stored
// position.
std::string sourceIdentityText(const SourceConfig& source) {
  const std::array<std::string, 9> parts = {trimmedLower(source.Kind),
                                            trimmed(source.Name),
                                            trimmed(source.ServiceUnit),
                                            trimmed(source.FilePath),
                                            trimmedLower(source.Parser),
                                            trimmed(source.Category),
                                            trimmed(source.EventType),
                                            encodeMatchMap(source.IncludeMatches),
                                            encodeMatchMap(source.ExcludeMatches)};
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // Empty parts get their separator too, so a value keeps its place: Name "a" without a unit
    // differs from unit "a" without a name.
    if (i > 0) joined += '\x1f';
    joined += parts[i];
  }
  return joined;
}

std::string sourceStateID(const SourceConfig& source) {
  std::string explicitID = trimmed(source.SourceID);
  // With an explicit ID the other settings can be edited and the stored position is still found; a
  // derived ID changes with them.
  if (!explicitID.empty()) return explicitID;
  return "src-" + sha256Hex(sourceIdentityText(source)).substr(0, 16);
}

// Expects the category trimmed and compares it with case. The views returned point to literals, so
// they stay valid.
std::string_view defaultEventType(std::string_view category) {
  if (category == "auth") return "auth";
  if (category == "file") return "file.line";
  if (category == "access") return "ssh";
  if (category == "network") return "network";
  return "system";
}

// Expects the unit in lower case, as normalizeSources passes it; "NetworkManager.service" would
// otherwise fall through to "system".
std::string defaultCategoryForService(std::string_view unit) {
  if (unit == "ssh.service" || unit == "sshd.service") return "access";
  if (unit == "sudo.service") return "auth";
  if (unit == "networkmanager.service" || unit == "systemd-networkd.service") return "network";
  return "system";
}

// Either argument is enough, and the first rule that matches wins: unit "sudo.service" with
// identifier "sshd" gives "access".
std::string_view categorize(std::string_view unit, std::string_view identifier) {
  if (unit == "sshd.service" || unit == "ssh.service" || identifier == "sshd") return "access";
  if (unit == "sudo.service" || identifier == "sudo") return "auth";
  if (unit == "systemd-networkd.service" || identifier == "NetworkManager") return "network";
  return "system";
}

// Sources keep their configured order within each list. Those of an unknown kind, files without a
// path and services without a unit are skipped; if that empties both lists, Collect falls back to
// the default journal source.
NormalizedSources normalizeSources(const std::vector<SourceConfig>& sources) {
  NormalizedSources out;
  for (const SourceConfig& source : sources) {
    // Taken from the source as configured, before defaults are filled in, so a changed default
    // does not alter the ID.
    std::string id = sourceStateID(source);
    std::string parser = normalizeParser(source.Parser);
    MatchMap include = normalizeMatches(source.IncludeMatches);
    MatchMap exclude = normalizeMatches(source.ExcludeMatches);
    const std::string kind = trimmedLower(source.Kind);
    const std::string name = trimmed(source.Name);
    if (kind == "file") {
      // Path and name stand in for each other: a file source with only Name "/var/log/app.log"
      // uses it as both.
      std::string path = orDefault(trimmed(source.FilePath), name);
      if (path.empty()) continue;
      std::string category = orDefault(trimmed(source.Category), "file");
      // `path` is copied, not moved, because the initialiser of Name, which runs later, still
      // reads it.
      out.files.push_back(FileSource{.ID = std::move(id),
                                     .Path = path,
                                     .Name = orDefault(name, path),
                                     .Parser = std::move(parser),
                                     .Category = std::move(category),
                                     .EventType = orDefault(trimmed(source.EventType), "file.line"),
                                     .Roots = source.FileRoots});
    } else if (kind == "journal") {
      std::string category = orDefault(trimmed(source.Category), "system");
      // Must come before `category` is moved into the source below. A category of "auth" without
      // an event type gives "auth".
      std::string eventType = orDefault(trimmed(source.EventType), defaultEventType(category));
      out.journal.push_back(JournalSource{.ID = std::move(id),
                                          .Kind = "journal",
                                          .Unit = trimmed(source.ServiceUnit),
                                          .Name = orDefault(name, "journal"),
                                          .Parser = std::move(parser),
                                          .Category = std::move(category),
                                          .EventType = std::move(eventType),
                                          .IncludeMatches = std::move(include),
                                          .ExcludeMatches = std::move(exclude)});
    } else if (kind == "service") {
      std::string unit = orDefault(trimmed(source.ServiceUnit), name);
      if (unit.empty()) continue;
      // Lower case serves only this lookup; the source and its match keep the unit as written.
      std::string category =
          orDefault(trimmed(source.Category), defaultCategoryForService(strings::ToLower(unit)));
      std::string eventType = orDefault(trimmed(source.EventType), defaultEventType(category));
      // The unit joins any units already configured under this field instead of replacing them.
      // The reference points into `include`, so it must be used before that map is moved.
      std::vector<std::string>& units = include["_SYSTEMD_UNIT"];
      units = appendUniqueStrings(units, {unit});
      out.journal.push_back(JournalSource{.ID = std::move(id),
                                          .Kind = "service",
                                          .Unit = unit,
                                          .Name = orDefault(name, unit),
                                          .Parser = std::move(parser),
                                          .Category = std::move(category),
                                          .EventType = std::move(eventType),
                                          .IncludeMatches = std::move(include),
                                          .ExcludeMatches = std::move(exclude)});
    }
  }
  return out;
}

}  // namespace quillmere::logs
