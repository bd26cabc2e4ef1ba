// The rules a configuration must meet before the agent uses it; the first broken rule is
// the refusal.
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/strings.h"
#include "config/internal.h"

namespace quillmere::config {
namespace {

constexpr std::int64_t kMinSyncIntervalSeconds = 5;

// For comparison only: " Journal " matches "journal", while the record keeps the text as written.
std::string normalized(std::string_view value) {
  return strings::ToLower(strings::TrimSpace(value));
}

bool blank(std::string_view value) { return strings::TrimSpace(value).empty(); }

// The index counts from zero, so the second entry is reported as "log_sources[1]: ...".
std::string sourceError(std::size_t index, std::string_view message) {
  return "log_sources[" + std::to_string(index) + "]: " + std::string(message);
}

Status validateKind(const LogSource& s, std::size_t index) {
  const std::string kind = normalized(s.Kind);
  if (kind == "journal") return {};
  if (kind == "file") {
    // Either field is enough, and one of spaces alone counts as missing.
    if (blank(s.FilePath) && blank(s.Name)) {
      return Fail(sourceError(index, "file source requires file_path or name"));
    }
    return {};
  }
  if (kind == "service") {
    if (blank(s.ServiceUnit) && blank(s.Name)) {
      return Fail(sourceError(index, "service source requires service_unit or name"));
    }
    return {};
  }
  return Fail(sourceError(index, "kind must be 'journal', 'service' or 'file'"));
}

Status validateParser(const LogSource& s, std::size_t index) {
  const std::string parser = normalized(s.Parser);
  // A parser left blank is accepted just like "none".
  if (parser.empty() || parser == "none" || parser == "json" || parser == "syslog" ||
      parser == "nginx_access") {
    return {};
  }
  return Fail(sourceError(index, "parser must be one of none|syslog|nginx_access|json"));
}

// A root is compared with resolved absolute paths: a relative one would depend on the
// directory the agent happens to run in.
Status validateLogFileRoots(const std::optional<std::vector<std::string>>& roots) {
  if (!roots) return {};
  for (std::size_t i = 0; i < roots->size(); ++i) {
    // Tested on the untrimmed text, so " /var/log" with a leading space is refused.
    if (!strings::HasPrefix((*roots)[i], "/")) {
      return Fail("log_file_roots[" + std::to_string(i) + "]: must be an absolute path");
    }
  }
  return {};
}

}  // namespace

bool looksLikePlaceholder(std::string_view value) {
  const std::string_view trimmed = strings::TrimSpace(value);
  return !trimmed.empty() && trimmed.find_first_of("<>") != std::string_view::npos;
}

bool isDecimalInt64(std::string_view value) {
  std::string_view digits = value;
  const bool negative = !digits.empty() && digits.front() == '-';
  if (!digits.empty() && (digits.front() == '+' || negative)) digits.remove_prefix(1);
  // A lone "-" or "+" ends here. Only one sign is removed, so "+-5" fails in the loop below at its
  // "-".
  if (digits.empty()) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  // from_chars takes no "+", so the range check reads the digits with the minus kept.
  const std::string_view number = negative ? value : digits;
  std::int64_t parsed = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), parsed);
  // The minus has to be part of the parsed text: -9223372036854775808 fits, while the same digits
  // without it overflow and set ec.
  return ec == std::errc() && end == number.data() + number.size();
}

Status validate(Config& cfg) {
  cfg.ServerID = std::string(strings::TrimSpace(cfg.ServerID));
  cfg.AgentAPIToken = std::string(strings::TrimSpace(cfg.AgentAPIToken));

  if (cfg.ServerURL.empty()) return Fail("missing required config fields: [server_url]");
  if (looksLikePlaceholder(cfg.ServerID)) {
    return Fail(
        "invalid server_id placeholder in config; remove server_id and re-enroll the agent");
  }
  if (!cfg.ServerID.empty() && !isDecimalInt64(cfg.ServerID)) {
    return Fail("invalid server_id in config; expected numeric server id from enrollment");
  }
  if (looksLikePlaceholder(cfg.AgentAPIToken)) {
    return Fail(
        "invalid agent_api_token placeholder in config; remove agent_api_token and re-enroll "
        "the agent");
  }
  if (cfg.SyncIntervalSeconds < kMinSyncIntervalSeconds) {
    return Fail("sync_interval_seconds must be >= 5");
  }
  for (std::size_t i = 0; i < cfg.LogSources.size(); ++i) {
    if (Status s = validateKind(cfg.LogSources[i], i); !s) return s;
    if (Status s = validateParser(cfg.LogSources[i], i); !s) return s;
  }
  if (Status s = validateLogFileRoots(cfg.LogFileRoots); !s) return s;
  if (cfg.SyncSplaySeconds < 0) return Fail("sync_splay_seconds must be >= 0");
  if (const std::string compression = normalized(cfg.LogCompression);
      !compression.empty() && compression != "none" && compression != "gzip") {
    return Fail("log_compression must be 'none' or 'gzip'");
  }
  return {};
}

}  // namespace quillmere::config
