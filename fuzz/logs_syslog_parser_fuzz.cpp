// The syslog line parser (logs/parsers): its walk finds exactly the groups that RE2 finds with
// the whole pattern, and a parsed event is one the server can be sent. A file line's event
// encoded straight into a batch is byte for byte the record's encoding, with the record's key.
#include "logs/batch.h"
#include "logs/collect/dedup.h"
#include "logs/collect/sources.h"
#include "logs/event.h"
#include "logs/file/line_events.h"
#include "logs/instant.h"
#include "logs/parse/parsers.h"
#include "logs_support.h"

using namespace quillmere;

namespace {

void checkDirectEncoding(std::string_view line, const char* parser) {
  const logs::FileSource source{.ID = "id",
                                .Path = "/var/log/auth.log",
                                .Name = "",
                                .Parser = parser,
                                .Category = "access",
                                .EventType = "file.line",
                                .Roots = std::nullopt};
  const logs::Time readAt = logs::Now();
  logs::EventBatch batch;
  logs::LineEncoder(source, "42", readAt).add(batch, line, 7);
  const logs::Event record = logs::lineEvent(logs::NewEvent(readAt), source, line, "42", 7);
  const logs::Event records[] = {record};
  FUZZ_CHECK_DETAIL(batch.key(0) == logs::eventDedupKey(record), line);
  FUZZ_CHECK_DETAIL(std::move(batch).take() == logs::EncodeEvents(records), line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const RE2 pattern(logs::kSyslogLinePattern, RE2::Latin1);
  const std::string_view line = fuzz::Text(data, size);
  const auto want = fuzz::Groups<5>(pattern, line);
  const std::optional<logs::SyslogLine> got = logs::matchSyslogLine(line);
  FUZZ_CHECK_DETAIL(got.has_value() == want.has_value(), line);
  if (got) {
    const std::array<std::string_view, 5> walked = {got->timestamp, got->host, got->identifier,
                                                    got->pid, got->message};
    FUZZ_CHECK_DETAIL(walked == *want, line);
  }
  logs::Event e = fuzz::FileEvent(line);
  e.Category = "access";
  (void)logs::applySyslogParser(e);
  fuzz::CheckEncodable(e);
  checkDirectEncoding(line, "syslog");
  checkDirectEncoding(line, "");
  return 0;
}
