// The access list's decoder, which keeps one entry at a time and only what is read of it,
// against the whole document it replaced: on every body both give the same entries (a later
// entry with an earlier one's user ID in that one's place, as the sync reads the list) or
// the same error, byte for byte.
#include <unordered_map>

#include "client/api.h"
#include "fuzz_support.h"

namespace {

using namespace quillmere;

StatusOr<std::vector<client::AccountAccess>> fromTheDocument(std::string_view body) {
  StatusOr<json::Value> value = json::ParseFirst(body);
  if (!value) return Fail(value.error());
  std::vector<client::AccountAccess> listed;
  const auto decode = [](const json::Value& v, client::AccountAccess& out) {
    return client::Decode(v, out);
  };
  if (Status s = json::DecodeList(*value, "[]AccountAccess", listed, decode); !s) {
    return Fail(s.error());
  }
  std::vector<client::AccountAccess> out;
  std::unordered_map<std::int64_t, std::size_t> byUserID;
  for (client::AccountAccess& entry : listed) {
    const auto [at, first] = byUserID.try_emplace(entry.UserID, out.size());
    if (first) {
      out.push_back(std::move(entry));
    } else {
      out[at->second] = std::move(entry);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = fuzz::Text(data, size);
  const StatusOr<std::vector<client::AccountAccess>> streamed =
      client::DecodeAccountAccessList(body);
  const StatusOr<std::vector<client::AccountAccess>> whole = fromTheDocument(body);
  fuzz::CheckSameDecoding(streamed, whole);
  return 0;
}
