// The log configuration's decoder, which keeps one source at a time and only what is read of
// it, against the whole document it replaced: on every body both give the same sources or the
// same error, byte for byte. The document's list is cut where the decoder stops counting: a
// source past the most it keeps is refused for that alone.
#include "client/api.h"
#include "fuzz_support.h"

namespace {

using namespace quillmere;

StatusOr<std::vector<client::LogSourceConfig>> fromTheDocument(std::string_view body) {
  StatusOr<json::Value> value = json::ParseFirst(body);
  if (!value) return Fail(value.error());
  const bool tooMany = value->is_array() && value->size() > client::kMaxLogSources;
  if (tooMany) value->erase(value->begin() + client::kMaxLogSources, value->end());
  std::vector<client::LogSourceConfig> out;
  const auto decode = [](const json::Value& v, client::LogSourceConfig& source) {
    return client::Decode(v, source);
  };
  if (Status s = json::DecodeList(*value, "[]LogSourceConfig", out, decode); !s) {
    return Fail(s.error());
  }
  if (tooMany) {
    return Fail(
        json::DecodeError("more than " + std::to_string(client::kMaxLogSources) + " log sources"));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = fuzz::Text(data, size);
  const StatusOr<std::vector<client::LogSourceConfig>> streamed =
      client::DecodeLogSourceConfigList(body);
  const StatusOr<std::vector<client::LogSourceConfig>> whole = fromTheDocument(body);
  FUZZ_CHECK_DETAIL(streamed.has_value() == whole.has_value(),
                    streamed ? whole.error().text() : streamed.error().text());
  if (!streamed) {
    FUZZ_CHECK_DETAIL(streamed.error().text() == whole.error().text(),
                      streamed.error().text() + " | " + whole.error().text());
    FUZZ_CHECK(streamed.error().is(Errc::Decode));
    return 0;
  }
  FUZZ_CHECK(*streamed == *whole);
  return 0;
}
