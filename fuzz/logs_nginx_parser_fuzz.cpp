// The nginx access line parser (logs/parsers): its walk finds exactly the groups that RE2
// finds with the whole pattern, and a parsed event is one the server can be sent.
#include "logs/event.h"
#include "logs/parse/parsers.h"
#include "logs_support.h"

using namespace quillmere;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const RE2 pattern(logs::kNginxAccessPattern, RE2::Latin1);
  const std::string_view line = fuzz::Text(data, size);
  const auto want = fuzz::Groups<6>(pattern, line);
  const std::optional<logs::NginxAccessLine> got = logs::matchNginxAccessLine(line);
  FUZZ_CHECK_DETAIL(got.has_value() == want.has_value(), line);
  if (got) {
    const std::array<std::string_view, 6> walked = {got->client, got->timeLocal, got->method,
                                                    got->path,   got->status,    got->bodyBytes};
    FUZZ_CHECK_DETAIL(walked == *want, line);
  }
  logs::Event e = fuzz::FileEvent(line);
  FUZZ_CHECK(logs::applyNginxAccessParser(e) == got.has_value());
  fuzz::CheckEncodable(e);
  return 0;
}
