// The line parsers: JSON application lines, nginx access lines and syslog lines, each in a
// file of its own (json_parser.cpp, nginx_parser.cpp, syslog_parser.cpp); here the name that
// chooses one, and the package's fixed patterns.
//
// The patterns are RE2 (linear time: log lines are written by whoever can reach sshd, and a
// backtracking engine would let a crafted line stall the agent), compiled in Latin-1 mode.
// Every literal and class of these patterns is ASCII, so the groups come out exactly as in
// UTF-8 mode, and a byte that is not valid UTF-8 counts as one character instead of making
// the whole line fail to match.
#include "logs/parse/parsers.h"

#include <re2/re2.h>

#include <cstdio>
#include <cstdlib>

#include "logs/collect/sources.h"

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

bool applyNormalizedParser(Event& event, std::string_view parser) {
  if (parser == "json") return applyJSONParser(event);
  if (parser == "syslog") return applySyslogParser(event);
  if (parser == "nginx_access") return applyNginxAccessParser(event);
  return false;
}

bool applyParser(Event& event, std::string_view parser) {
  return applyNormalizedParser(event, normalizeParser(parser));
}

}  // namespace quillmere::logs
