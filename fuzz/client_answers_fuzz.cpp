// The decoders of the server's answers (client/api): the enrollment answer, the user CA, the
// access list and the log configuration, each on the same body. A record that decodes is
// written and decoded again to the same bytes: the agent's own form of a record reads back.
#include "client/api.h"
#include "fuzz_support.h"

namespace {

using namespace quillmere;

template <class Decoded, class Decode, class Encode>
void roundTrip(std::string_view body, Decode decode, Encode encode) {
  const Result<Decoded> decoded = decode(body);
  if (!decoded) {
    FUZZ_CHECK(decoded.error().is(Errc::Decode));
    return;
  }
  const std::string written = encode(*decoded);
  const Result<Decoded> again = decode(written);
  FUZZ_CHECK_DETAIL(again, again ? std::string() : again.error().text());
  FUZZ_CHECK_DETAIL(encode(*again) == written, written);
}

// A list answer's elements written as one JSON array.
template <class Record>
std::string encodeList(const std::vector<Record>& records) {
  std::string out = "[";
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i > 0) out += ',';
    out += client::EncodeJson(records[i]);
  }
  return out + "]";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = fuzz::Text(data, size);
  auto one = [](const auto& record) { return client::EncodeJson(record); };
  roundTrip<client::EnrollResponse>(body, client::DecodeEnrollResponse, one);
  roundTrip<client::UserCAResponse>(body, client::DecodeUserCAResponse, one);
  roundTrip<std::vector<client::AccountAccess>>(body, client::DecodeAccountAccessList,
                                                encodeList<client::AccountAccess>);
  roundTrip<std::vector<client::LogSourceConfig>>(body, client::DecodeLogSourceConfigList,
                                                  encodeList<client::LogSourceConfig>);
  return 0;
}
