// The decoders of the server's answers (client/api): the enrollment answer, the user CA, the
// access list and the log configuration, each on the same body. An answer is its first JSON
// value with the rest ignored, so a decoded answer decodes to the same record whatever text
// follows it; a refusal is always a decode error.
#include "client/api.h"
#include "fuzz_support.h"

namespace {

using namespace quillmere;

// Closes whatever the first value may have left open, then adds text that is no JSON at all.
constexpr std::string_view kTail = " ]]]}}} \x01 not json";

template <class Decoded, class Decode>
void decodes(std::string_view body, Decode decode) {
  const StatusOr<Decoded> decoded = decode(body);
  if (!decoded) {
    FUZZ_CHECK_DETAIL(decoded.error().is(Errc::Decode), decoded.error().text());
    return;
  }
  const StatusOr<Decoded> followed = decode(std::string(body) + std::string(kTail));
  FUZZ_CHECK_DETAIL(followed, followed ? std::string() : followed.error().text());
  FUZZ_CHECK(*followed == *decoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = fuzz::Text(data, size);
  decodes<client::EnrollResponse>(body, client::DecodeEnrollResponse);
  decodes<client::UserCAResponse>(body, client::DecodeUserCAResponse);
  decodes<std::vector<client::AccountAccess>>(body, client::DecodeAccountAccessList);
  decodes<std::vector<client::LogSourceConfig>>(body, client::DecodeLogSourceConfigList);
  return 0;
}
