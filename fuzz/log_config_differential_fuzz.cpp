// The log configuration's decoder, which keeps one source at a time and only what is read of
// it, against the whole document it replaced: on every body both give the same sources or the
// same error, byte for byte. The document's list is cut where the decoder stops counting: a
// source past the most it keeps is refused for that alone. The decoder also counts the values
// it keeps, which the document cannot tell (it holds no overwritten duplicate), so a refusal
// for their number only needs a body of more values than that.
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

// Every value of the body's first value, what no decoder reads and duplicates included.
struct ValueCounter : nlohmann::json_sax<json::Value> {
  std::size_t values = 0;
  bool add() { return ++values, true; }
  bool null() override { return add(); }
  bool boolean(bool) override { return add(); }
  bool number_integer(number_integer_t) override { return add(); }
  bool number_unsigned(number_unsigned_t) override { return add(); }
  bool number_float(number_float_t, const string_t&) override { return add(); }
  bool string(string_t&) override { return add(); }
  bool binary(binary_t&) override { return add(); }
  bool start_object(std::size_t) override { return add(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return add(); }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }
};

std::size_t valuesIn(std::string_view body) {
  const std::optional<std::string> mended = json::Mend(body);
  const std::string_view text = mended ? std::string_view(*mended) : body;
  ValueCounter counter;
  json::Value::sax_parse(text.begin(), text.end(), &counter, json::Value::input_format_t::json,
                         false);
  return counter.values;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = fuzz::Text(data, size);
  const StatusOr<std::vector<client::LogSourceConfig>> streamed =
      client::DecodeLogSourceConfigList(body);
  const std::string tooManyValues =
      "more than " + std::to_string(client::kMaxLogSourceValues) + " values in []LogSourceConfig";
  if (!streamed && streamed.error().text() == tooManyValues) {
    FUZZ_CHECK(valuesIn(body) > client::kMaxLogSourceValues);
    return 0;
  }
  const StatusOr<std::vector<client::LogSourceConfig>> whole = fromTheDocument(body);
  fuzz::CheckSameDecoding(streamed, whole);
  return 0;
}
