// Cost per line of each line parser on realistic lines, beside the bare cost of its engine on
// the same lines in the same run (the floor): RE2 matching the parser's pattern with all its
// groups, and nlohmann parsing the JSON; a 1 MB JSON line flat and deeply nested. Also the cost
// per timestamp of each layout family.
#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include <array>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/json.h"
#include "logs/event.h"
#include "logs/instant.h"
#include "logs/parse/json_object.h"
#include "logs/parse/local_zone.h"
#include "logs/parse/parsers.h"
#include "logs/parse/timestamps.h"
#include "long_lines.h"

namespace {

using namespace quillmere;

// sshd and friends as they appear in an auth log (about 100 bytes a line).
const std::vector<std::string> kAuthLines = {
    "Dec 22 15:14:34 web-1 sshd[4321]: Accepted publickey for alice from 192.0.2.10 port 52144 "
    "ssh2: ED25519-CERT",
    "Dec 22 15:14:35 web-1 sshd[4321]: pam_unix(sshd:session): session opened for user alice(uid="
    "1001) by (uid=0)",
    "Dec 22 15:14:40 web-1 sshd[4400]: Failed password for invalid user admin from 198.51.100.23 "
    "port 40112 ssh2",
    "Dec 22 15:14:41 web-1 sshd[4400]: Connection closed by invalid user admin 198.51.100.23 port "
    "40112 [preauth]",
    "Dec 22 15:15:02 web-1 sudo:    alice : TTY=pts/0 ; PWD=/home/alice ; USER=root ; COMMAND=/usr/"
    "bin/id",
    "Dec 22 15:15:02 web-1 sudo[4500]: pam_unix(sudo:session): session opened for user root(uid=0"
    ") by alice(uid=1001)",
    "Dec 22 15:16:10 web-1 sshd[4321]: pam_unix(sshd:session): session closed for user alice",
    "Dec 22 15:17:55 web-1 CRON[4610]: pam_unix(cron:session): session opened for user root(uid=0"
    ") by (uid=0)",
};

// Each entry is two adjacent raw literals that the compiler joins into one log line, so only the
// commas separate lines. A comma lost between entries would merge two lines into one. The mix
// covers IPv4 and IPv6 clients, a named and an absent user, and a referrer that is a URL or "-".
const std::vector<std::string> kAccessLines = {
    R"(203.0.113.5 - - [22/Dec/2026:15:14:34 +0000] "GET /index.html HTTP/1.1" 200 5120 )"
    R"re("https://example.org/" "Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0")re",
    R"(198.51.100.23 - bob [22/Dec/2026:15:14:35 +0000] "POST /api/v1/login HTTP/1.1" 401 87 )"
    R"("-" "curl/8.4.0")",
    R"(192.0.2.44 - - [22/Dec/2026:15:14:36 +0000] "GET /static/app.3f9c2.js HTTP/2.0" 304 0 )"
    R"re("https://example.org/index.html" "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_1) AppleWebKit/605.1.15")re",
    R"(2001:db8::7 - - [22/Dec/2026:15:14:37 +0000] "GET /healthz HTTP/1.1" 200 2 "-" )"
    R"("kube-probe/1.28")",
};

// The members differ on purpose: the time sits under "ts", "time" or "@timestamp", the text under
// "msg" or "message", and the last line gives its time as a number with a fraction instead of a
// string.
const std::vector<std::string> kJSONLines = {
    R"({"ts":"2026-12-22T15:14:34.123Z","level":"info","msg":"request served","method":"GET",)"
    R"("path":"/api/v1/items","status":200,"duration_ms":12.5,"remote_addr":"203.0.113.5"})",
    R"({"time":"2026-12-22T15:14:35.001+00:00","level":"warn","message":"slow query",)"
    R"("query_ms":1500,"user":"alice","db":"orders"})",
    R"({"@timestamp":"2026-12-22T15:14:36Z","log.level":"error","message":"login failed",)"
    R"("username":"bob","source_ip":"198.51.100.23","attempt":3,"locked":false})",
    R"({"ts":1766416477.25,"level":"debug","msg":"cache miss","key":"user:1001","ttl":300})",
};

// The patterns as configured, compiled as the parsers compile them.
RE2::Options latin1() {
  RE2::Options options;
  // In Latin-1 every byte is one character to RE2, so a byte that is not valid UTF-8 can still be
  // matched by a dot.
  options.set_encoding(RE2::Options::EncodingLatin1);
  return options;
}
// Compiled once, before main() runs, so the cost of compiling stays out of every timed loop.
const RE2 kSyslogPattern(logs::kSyslogLinePattern, latin1());
const RE2 kNginxPattern(logs::kNginxAccessPattern, latin1());

// Takes the lines in turn, so the figure is an average over their mix. `groups` must be the
// pattern's full count: a smaller one would still match but leave groups unextracted, and the
// floor would come out too low.
void engineFloor(benchmark::State& state, const RE2& pattern, int groups,
                 const std::vector<std::string>& lines) {
  // One slot more than the groups, since RE2 puts the whole match in slot 0: 5 groups need 6
  // slots.
  std::vector<re2::StringPiece> out(static_cast<std::size_t>(groups) + 1);
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string& line = lines[i++ % lines.size()];
    const bool ok = pattern.Match(line, 0, line.size(), RE2::UNANCHORED, out.data(), groups + 1);
    // A line that fails to match may cost less than one that matches, so a mismatch marks the run
    // as an error instead of passing as a good figure.
    if (!ok) state.SkipWithError("a benchmark line does not match");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}

// One event serves all iterations, and resetting it is inside the timed loop. The gap between a
// parser and its floor therefore holds the reset and the copy of the line as well as the parser's
// own work.
void runParser(benchmark::State& state, bool (*parse)(logs::Event&),
               const std::vector<std::string>& lines) {
  logs::Event event;
  std::size_t i = 0;
  for (auto _ : state) {
    // A file event as the tailer builds it; clearing keeps the strings' capacity.
    event.Timestamp.assign("2026-12-22T15:14:34.5Z");
    event.Category.assign("file");
    event.EventType.assign("file.line");
    event.SourceKind.assign("file");
    // Whatever the parse of the previous line left here has to go, so that each line starts from
    // the same event.
    event.SourceName.clear();
    event.Hostname.clear();
    event.Priority.clear();
    event.Username.clear();
    event.SourceIP.clear();
    event.Fields.clear();
    event.Message.assign(lines[i++ % lines.size()]);
    if (!parse(event)) state.SkipWithError("a benchmark line was not recognised");
    benchmark::DoNotOptimize(event);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SyslogFloor_RE2AllGroups(benchmark::State& state) {
  engineFloor(state, kSyslogPattern, 5, kAuthLines);
}
// Registration happens before main() and in source order, which puts each floor just ahead of its
// parser in the report.
BENCHMARK(BM_SyslogFloor_RE2AllGroups);

void BM_SyslogParser(benchmark::State& state) {
  runParser(state, logs::applySyslogParser, kAuthLines);
}
BENCHMARK(BM_SyslogParser);

void BM_NginxFloor_RE2AllGroups(benchmark::State& state) {
  engineFloor(state, kNginxPattern, 6, kAccessLines);
}
BENCHMARK(BM_NginxFloor_RE2AllGroups);

void BM_NginxParser(benchmark::State& state) {
  runParser(state, logs::applyNginxAccessParser, kAccessLines);
}
BENCHMARK(BM_NginxParser);

void BM_JSONFloor_NlohmannParse(benchmark::State& state) {
  std::size_t i = 0;
  for (auto _ : state) {
    // The value is built and destroyed within the iteration, so the floor includes freeing it.
    // Malformed text would throw here, hence no check of the result.
    json::Value value = json::Value::parse(kJSONLines[i++ % kJSONLines.size()]);
    benchmark::DoNotOptimize(value);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JSONFloor_NlohmannParse);

// Times the decoder alone on the lines BM_JSONParser gets, with no event to reset or fill.
void BM_JSONDecodeOnly(benchmark::State& state) {
  std::size_t i = 0;
  for (auto _ : state) {
    auto decoded = logs::decodeJSONObject(kJSONLines[i++ % kJSONLines.size()]);
    benchmark::DoNotOptimize(decoded);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JSONDecodeOnly);

void BM_JSONParser(benchmark::State& state) { runParser(state, logs::applyJSONParser, kJSONLines); }
BENCHMARK(BM_JSONParser);

// A line of 1 MB whose only member holds a long string, once as it is (flat) and once at the
// bottom of 9 990 levels of arrays (deep). A line's cost must follow its length whatever its
// shape: a local user who can write to a JSON-parsed source chooses the shape.
void longLine(benchmark::State& state, std::size_t depth) {
  // Built once, outside the timing. Both depths give 999 999 bytes: 9990 levels trade 19 980 of
  // the x's for brackets, so the two figures compare directly.
  const std::string line = bench::LongJSONLine(depth);
  for (auto _ : state) {
    auto decoded = logs::decodeJSONObject(line);
    if (!decoded) state.SkipWithError("the long line was not recognised");
    benchmark::DoNotOptimize(decoded);
  }
  // Counted in bytes, not lines, so the report shows throughput.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(line.size()));
}
BENCHMARK_CAPTURE(longLine, Flat1MB, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(longLine, Deep1MB_9990Arrays, 9990)->Unit(benchmark::kMillisecond);

// ---- timestamps --------------------------------------------------------------------------

void timestamp(benchmark::State& state, const char* text) {
  // Each capture repeats a single text, so its figure belongs to one layout and not to a mix.
  for (auto _ : state) {
    std::optional<logs::Time> t = logs::parseTimestampString(text);
    if (!t) state.SkipWithError("a benchmark time does not read");
    benchmark::DoNotOptimize(t);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK_CAPTURE(timestamp, RFC3339Nano, "2026-12-22T15:14:34.123456789+02:00");
BENCHMARK_CAPTURE(timestamp, RFC3339, "2026-12-22T15:14:34Z");
BENCHMARK_CAPTURE(timestamp, RFC3339Space, "2026-12-22 15:14:34.5+02:00");
BENCHMARK_CAPTURE(timestamp, CommonLog, "22/Dec/2026:15:14:34 +0200");
BENCHMARK_CAPTURE(timestamp, RFC1123Numeric, "Tue, 22 Dec 2026 15:14:34 +0200");
BENCHMARK_CAPTURE(timestamp, RFC1123Abbreviation, "Tue, 22 Dec 2026 15:14:34 UTC");
BENCHMARK_CAPTURE(timestamp, RFC822, "22 Dec 26 15:14 +0200");
BENCHMARK_CAPTURE(timestamp, RFC850, "Tuesday, 22-Dec-26 15:14:34 UTC");
BENCHMARK_CAPTURE(timestamp, RubyDate, "Tue Dec 22 15:14:34 +0200 2026");
BENCHMARK_CAPTURE(timestamp, UnixDate, "Tue Dec 22 15:14:34 UTC 2026");
// From here to ANSIC the texts carry no offset, so their instant depends on the zone main() sets:
// in Berlin's winter, 15:14:34 is 14:14:34 UTC.
BENCHMARK_CAPTURE(timestamp, LocalDateTimeComma, "2026-12-22 15:14:34,123");
BENCHMARK_CAPTURE(timestamp, LocalDateT, "2026-12-22T15:14:34.123");
BENCHMARK_CAPTURE(timestamp, LocalDate, "2026-12-22");
BENCHMARK_CAPTURE(timestamp, ANSIC, "Tue Dec 22 15:14:34 2026");
// For bare numbers only the size can tell the unit: 1766416474 counts seconds, 1766416474123
// milliseconds, which is 0.123 s later.
BENCHMARK_CAPTURE(timestamp, NumericSeconds, "1766416474");
BENCHMARK_CAPTURE(timestamp, NumericMillis, "1766416474123");
BENCHMARK_CAPTURE(timestamp, NumericFraction, "1766416474.123");

void BM_SyslogTimestamp(benchmark::State& state) {
  // The stamp has no year, so the parser is handed a reference time. It is read once, which keeps
  // the clock call out of the loop.
  const logs::Time now = logs::Now();
  for (auto _ : state) {
    std::optional<logs::Time> t = logs::parseSyslogTimestamp("Dec 22 15:14:34", now);
    if (!t) state.SkipWithError("the syslog time does not read");
    benchmark::DoNotOptimize(t);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SyslogTimestamp);

void BM_JSONNumberTimestamp(benchmark::State& state) {
  // Text and double must state the same number: 1.76641647425e+09 is 1766416474.25.
  const logs::JsonValue value{logs::JsonValue::Kind::Number, "1.76641647425e+09", 1766416474.25};
  for (auto _ : state) {
    std::optional<logs::Time> t = logs::parseTimestampValue(value);
    benchmark::DoNotOptimize(t);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JSONNumberTimestamp);

}  // namespace

int main(int argc, char** argv) {
  // Local times in a zone with summer time, the common case on servers that are not on UTC.
  ::setenv("TZ", "Europe/Berlin", 1);
  // Must follow the change of TZ and precede the runs, so that the local layouts are timed in the
  // new zone whatever the caller's environment held.
  logs::ReloadLocalZone();
  benchmark::Initialize(&argc, argv);
  // Initialize takes out the flags it knows; anything left over, such as a mistyped filter, ends
  // the program before a full run starts.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
