// The line parsers: JSON application lines, nginx access lines and syslog lines.
//
// The patterns are RE2 (linear time: log lines are written by whoever can reach sshd, and a
// backtracking engine would let a crafted line stall the agent), compiled in Latin-1 mode.
// Every literal and class of these patterns is ASCII, so the groups come out exactly as in
// UTF-8 mode, and a byte that is not valid UTF-8 counts as one character instead of making
// the whole line fail to match.
#include <re2/re2.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "common/strings.h"
#include "logs/internal.h"

namespace quillmere::logs {

const RE2& compilePattern(const char* name, std::string_view pattern) {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  auto* re = new RE2(re2::StringPiece(pattern.data(), pattern.size()), options);  // never freed
  if (!re->ok()) {
    std::fprintf(stderr, "quillmere-agent: pattern %s does not compile: %s\n", name,
                 re->error().c_str());
    std::abort();
  }
  return *re;
}

namespace {

// The syslog pattern in two parts: the head holds groups 1-4 up to the colon, the tail is
// `\s*(.*)$`. The whole pattern decides whether a line matches; the groups are then taken
// from the head alone, so RE2's capturing engines (far slower than its DFA) only see the
// first few dozen bytes of a line instead of all of it.
constexpr std::string_view kSyslogHead =
    R"(^([A-Z][a-z]{2}\s+\d+\s+\d\d:\d\d:\d\d)\s+(\S+)\s+([^\[:]+)(?:\[(\d+)\])?:)";
const RE2& syslogLinePattern =
    compilePattern("syslogLinePattern", std::string(kSyslogHead) + R"(\s*(.*)$)");
const RE2& syslogHeadPattern = compilePattern("syslogHeadPattern", kSyslogHead);

const RE2& nginxAccessPattern = compilePattern(
    "nginxAccessPattern",
    R"re(^(\S+)\s+\S+\s+\S+\s+\[([^\]]+)\]\s+"([A-Z]+)\s+([^\s"]+)\s+HTTP/[^"]+"\s+(\d{3})\s+(\S+))re");

// RE2's \s: the characters the tail's `\s*` skips.
constexpr bool isRegexSpace(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

void appendJSONValueText(std::string& out, const json::Value& value);

void appendNumberText(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
    return;
  }
  // The shortest digits that read back, in scientific form: "-1.2345e+06".
  char sci[32];
  const auto [end, ec] = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  const std::string_view text(sci, static_cast<std::size_t>(end - sci));
  const std::size_t e = text.find('e');
  int exponent = 0;
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(),
                  exponent);
  if (exponent < -4 || exponent > 5) {
    out.append(text);  // already d.ddde+XX with at least two exponent digits
    return;
  }
  std::string_view mantissa = text.substr(0, e);
  if (mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  digits += mantissa.front();
  if (mantissa.size() > 2) digits.append(mantissa.substr(2));  // skip "d."
  const int intDigits = exponent + 1;                          // may be <= 0
  if (intDigits <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-intDigits), '0');
    out += digits;
  } else if (static_cast<std::size_t>(intDigits) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(intDigits) - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(intDigits));
    out += '.';
    out.append(digits, static_cast<std::size_t>(intDigits));
  }
}

void appendJSONValueText(std::string& out, const json::Value& value) {
  switch (value.type()) {
    case json::Value::value_t::string:
      out += value.get_ref<const std::string&>();
      return;
    case json::Value::value_t::number_float:
    case json::Value::value_t::number_integer:
    case json::Value::value_t::number_unsigned:
      appendNumberText(out, value.get<double>());
      return;
    case json::Value::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case json::Value::value_t::array: {
      out += '[';
      bool first = true;
      for (const json::Value& element : value) {
        if (!first) out += ' ';
        first = false;
        appendJSONValueText(out, element);
      }
      out += ']';
      return;
    }
    case json::Value::value_t::object: {
      out += "map[";
      bool first = true;
      for (const auto& [key, member] : value.items()) {  // std::map order: ascending bytes
        if (!first) out += ' ';
        first = false;
        out += key;
        out += ':';
        appendJSONValueText(out, member);
      }
      out += ']';
      return;
    }
    default:
      out += "<nil>";
      return;
  }
}

// The first of `keys` whose member's text form, passed through `clean`, is not empty.
template <std::size_t N, class Clean>
std::string firstMemberText(const json::Value& object, const std::array<const char*, N>& keys,
                            Clean clean) {
  for (const char* key : keys) {
    const auto it = object.find(key);
    if (it == object.end()) continue;
    std::string text = clean(jsonValueText(*it));
    if (!text.empty()) return text;
  }
  return {};
}

std::string trimmedText(const std::string& s) { return std::string(strings::TrimSpace(s)); }

std::string_view group(const re2::StringPiece& piece) {
  return std::string_view(piece.data(), piece.size());
}

// "<38>" and similar: the integer between the brackets, when the text starts with one.
std::optional<std::int64_t> priorityPrefix(std::string_view text, std::string_view& rest) {
  if (text.empty() || text.front() != '<') return std::nullopt;
  const std::size_t close = text.find('>');
  if (close == std::string_view::npos || close < 2) return std::nullopt;
  std::string_view number = strings::TrimSpace(text.substr(1, close - 1));
  if (!number.empty() && number.front() == '+') {
    number.remove_prefix(1);
    if (number.empty() || number.front() == '-' || number.front() == '+') return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (number.empty() || ec != std::errc() || end != number.data() + number.size()) {
    return std::nullopt;
  }
  rest = strings::TrimSpace(text.substr(close + 1));
  return value;
}

}  // namespace

std::string formatJSONNumber(double value) {
  std::string out;
  appendNumberText(out, value);
  return out;
}

std::string jsonValueText(const json::Value& value) {
  std::string out;
  appendJSONValueText(out, value);
  return out;
}

bool applyJSONParser(Event& event) {
  Result<json::Value> decoded = json::Parse(event.Message);
  if (!decoded || !(decoded->is_object() || decoded->is_null())) return false;
  const json::Value& payload = *decoded;
  if (payload.is_null()) return true;  // no members: nothing to take

  for (const auto& [name, value] : payload.items()) {
    const std::string_view key = strings::TrimSpace(name);
    if (key.empty()) continue;
    std::string field = "json.";
    field.append(key);
    event.Fields.insert_or_assign(std::move(field), jsonValueText(value));
  }
  if (const std::optional<Time> t = parseJSONTimestamp(payload)) maybeSetParsedTimestamp(event, *t);

  constexpr std::array<const char*, 3> kMessageKeys = {"message", "msg", "log"};
  if (std::string text = firstMemberText(payload, kMessageKeys, compactWhitespace); !text.empty()) {
    event.Message = std::move(text);
  }
  if (event.Username.empty()) {
    constexpr std::array<const char*, 2> kUserKeys = {"username", "user"};
    event.Username = firstMemberText(payload, kUserKeys, trimmedText);
  }
  if (event.SourceIP.empty()) {
    constexpr std::array<const char*, 4> kAddressKeys = {"source_ip", "ip", "remote_addr",
                                                         "client_ip"};
    event.SourceIP = firstMemberText(payload, kAddressKeys, trimmedText);
  }
  return true;
}

bool applyNginxAccessParser(Event& event) {
  std::array<re2::StringPiece, 7> groups;
  if (!nginxAccessPattern.Match(event.Message, 0, event.Message.size(), RE2::ANCHOR_START,
                                groups.data(), static_cast<int>(groups.size()))) {
    return false;
  }
  if (const std::optional<Time> t = parseCommonLogTimestamp(group(groups[2]))) {
    maybeSetParsedTimestamp(event, *t);
  }
  if (event.SourceIP.empty()) event.SourceIP = strings::TrimSpace(group(groups[1]));
  event.Fields.insert_or_assign("nginx.time_local", std::string(group(groups[2])));
  event.Fields.insert_or_assign("nginx.method", std::string(group(groups[3])));
  event.Fields.insert_or_assign("nginx.path", std::string(group(groups[4])));
  event.Fields.insert_or_assign("nginx.status", std::string(group(groups[5])));
  event.Fields.insert_or_assign("nginx.body_bytes_sent", std::string(group(groups[6])));
  if (event.EventType.empty() || event.EventType == "file.line" || event.EventType == "system") {
    event.EventType = "http.access";
  }
  if (event.Category == "system") event.Category = "access";
  return true;
}

// The whole pattern decides whether the line matches (RE2's DFA, no captures); the groups of
// the head then come from a capturing match that stops at the colon. The tail `\s*(.*)$`
// needs no engine: once the whole pattern matched, group 5 is the rest without its leading
// \s characters. The head's groups are those of the whole pattern because every path
// through the head ends at the same colon: group 3 cannot hold "[" or ":", so it runs to the
// first of them whatever the blanks before it.
std::optional<syslogLine> matchSyslogLine(std::string_view text) {
  if (!syslogLinePattern.Match(text, 0, text.size(), RE2::ANCHOR_START, nullptr, 0)) {
    return std::nullopt;
  }
  std::array<re2::StringPiece, 5> groups;
  if (!syslogHeadPattern.Match(text, 0, text.size(), RE2::ANCHOR_START, groups.data(),
                               static_cast<int>(groups.size()))) {
    return std::nullopt;  // cannot happen: the head is a prefix of the whole pattern
  }
  std::string_view tail = text.substr(groups[0].size());
  while (!tail.empty() && isRegexSpace(tail.front())) tail.remove_prefix(1);
  return syslogLine{group(groups[1]), group(groups[2]), group(groups[3]), group(groups[4]), tail};
}

bool applySyslogParser(Event& event) {
  std::string_view text = strings::TrimSpace(event.Message);
  if (text.empty()) return false;
  if (std::string_view rest;
      const std::optional<std::int64_t> priority = priorityPrefix(text, rest)) {
    if (event.Priority.empty()) event.Priority = std::to_string(*priority % 8);
    text = rest;
  }
  const std::optional<syslogLine> line = matchSyslogLine(text);
  if (!line) return false;

  // Everything is copied out of Message before Message is replaced.
  const std::string identifier(strings::TrimSpace(line->identifier));
  const std::string pid(strings::TrimSpace(line->pid));
  std::string message = compactWhitespace(line->message);
  if (const std::optional<Time> t = parseSyslogTimestamp(line->timestamp, Now())) {
    maybeSetParsedTimestamp(event, *t);
  }
  if (event.Hostname.empty()) event.Hostname = strings::TrimSpace(line->host);
  if (!message.empty()) event.Message = std::move(message);
  if (!identifier.empty()) event.Fields.insert_or_assign("syslog_identifier", identifier);
  if (!pid.empty()) event.Fields.insert_or_assign("syslog_pid", pid);
  if (event.SourceName.empty()) event.SourceName = identifier;
  if (event.SourceIP.empty() || event.Username.empty()) {
    parsedMessage parsed = parseMessage(event.Category, event.Message);
    if (event.Username.empty()) event.Username = std::move(parsed.username);
    if (event.SourceIP.empty()) event.SourceIP = std::move(parsed.sourceIP);
  }
  return true;
}

bool applyParser(Event& event, std::string_view parser) {
  const std::string name = normalizeParser(parser);
  if (name == "json") return applyJSONParser(event);
  if (name == "syslog") return applySyslogParser(event);
  if (name == "nginx_access") return applyNginxAccessParser(event);
  return false;
}

}  // namespace quillmere::logs
