// The configuration file's reader (config/codec), the defaults and the validation.
#include "config/internal.h"
#include "fuzz_support.h"

using namespace quillmere;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const StatusOr<config::Config> cfg = config::decode(fuzz::Text(data, size));
  if (!cfg) {
    FUZZ_CHECK(!cfg.error().text().empty());
    return 0;
  }
  // What the agent writes, it reads back as the same record.
  const std::string written = config::encode(*cfg);
  const StatusOr<config::Config> again = config::decode(written);
  FUZZ_CHECK_DETAIL(again, again ? std::string() : again.error().text());
  FUZZ_CHECK_DETAIL(config::encode(*again) == written, written);

  config::Config checked = *cfg;
  config::applyDefaults(checked);
  (void)config::validate(checked);
  (void)checked.EnabledLogSources();
  return 0;
}
