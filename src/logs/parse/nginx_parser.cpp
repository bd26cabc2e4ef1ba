// The nginx access parser: the client, the local time, the request's method and path, the
// status and the body size of a line in the combined or common log format.
#include <re2/re2.h>

#include <optional>
#include <string>
#include <string_view>

#include "logs/event.h"
#include "logs/parse/line_walk.h"
#include "logs/parse/parsers.h"
#include "logs/parse/timestamps.h"
#include "logs/shared/text.h"

namespace quillmere::logs {
namespace {

const RE2& nginxAccessPattern = compilePattern("nginxAccessPattern", kNginxAccessPattern);

}  // namespace

// The nginx pattern has one way through a matching line: every token and blank run ends where
// its class ends, the bracketed time at the first "]", the protocol at the first double
// quote, and the status after exactly three digits (a blank must follow).
std::optional<NginxAccessLine> matchNginxAccessLine(std::string_view text) {
  if (!nginxAccessPattern.Match(text, 0, text.size(), RE2::ANCHOR_START, nullptr, 0)) {
    return std::nullopt;
  }
  NginxAccessLine line;
  Walk w(text);
  w.skipToken();
  line.client = w.since(0);
  for (int skipped = 0; skipped < 2; ++skipped) {
    w.skipSpaces();
    w.skipToken();
  }
  w.skipSpaces();
  w.skip(1);  // '['
  const std::size_t time = w.pos();
  w.skipTo("]");
  line.timeLocal = w.since(time);
  w.skip(1);
  w.skipSpaces();
  w.skip(1);  // '"'
  const std::size_t method = w.pos();
  w.skipWhile([](char c) { return c >= 'A' && c <= 'Z'; });
  line.method = w.since(method);
  w.skipSpaces();
  const std::size_t path = w.pos();
  w.skipWhile([](char c) { return !isRegexSpace(c) && c != '"'; });
  line.path = w.since(path);
  w.skipSpaces();
  w.skip(5);  // "HTTP/"
  w.skipTo("\"");
  w.skip(1);
  w.skipSpaces();
  const std::size_t status = w.pos();
  w.skip(3);
  line.status = w.since(status);
  w.skipSpaces();
  const std::size_t size = w.pos();
  w.skipToken();
  line.bodyBytes = w.since(size);
  return line;
}

bool applyNginxAccessParser(Event& event) {
  const std::optional<NginxAccessLine> line = matchNginxAccessLine(event.Message);
  if (!line) return false;
  if (const std::optional<Time> t = parseCommonLogTimestamp(line->timeLocal)) {
    maybeSetParsedTimestamp(event, *t);
  }
  if (event.SourceIP.empty()) event.SourceIP = trimSpace(line->client);
  event.Fields.insert_or_assign("nginx.time_local", std::string(line->timeLocal));
  event.Fields.insert_or_assign("nginx.method", std::string(line->method));
  event.Fields.insert_or_assign("nginx.path", std::string(line->path));
  event.Fields.insert_or_assign("nginx.status", std::string(line->status));
  event.Fields.insert_or_assign("nginx.body_bytes_sent", std::string(line->bodyBytes));
  if (event.EventType.empty() || event.EventType == "file.line" || event.EventType == "system") {
    event.EventType = "http.access";
  }
  if (event.Category == "system") event.Category = "access";
  return true;
}

}  // namespace quillmere::logs
