// The per-source state file: source identity -> read position, as one compact JSON object.
#include <limits>
#include <optional>
#include <string>

#include "common/files.h"
#include "logs/store.h"
#include "logs/store/files.h"

namespace quillmere::logs {
namespace {

// An unsigned 64-bit member: any number that is not a non-negative integer in range, and any
// other kind, is a decode error.
Status readUint64(const json::Value& object, std::string_view key, std::uint64_t& out) {
  const json::Value* member = json::Member(object, key);
  if (member == nullptr || member->is_null()) return {};
  if (member->is_number_unsigned()) {
    out = member->get<std::uint64_t>();
    return {};
  }
  if (member->is_number_integer() && member->get<std::int64_t>() >= 0) {
    out = static_cast<std::uint64_t>(member->get<std::int64_t>());
    return {};
  }
  return Fail(json::DecodeError("cannot decode " + std::string(member->type_name()) +
                                " into field " + std::string(key) + " of type uint64"));
}

Status decodeSourceState(const json::Value& value, SourceState& out) {
  if (Status s = json::ExpectObject(value, "source state"); !s) return s;
  if (value.is_null()) return {};
  if (Status s = json::ReadString(value, "cursor", out.Cursor); !s) return s;
  if (Status s = json::ReadInt64(value, "offset", out.Offset); !s) return s;
  if (Status s = readUint64(value, "inode", out.Inode); !s) return s;
  if (Status s = json::ReadInt64(value, "head_bytes", out.HeadBytes); !s) return s;
  return json::ReadString(value, "head_sha256", out.HeadSHA256);
}

}  // namespace

void SourceState::writeJson(json::Writer& w) const {
  w.beginObject();
  if (!Cursor.empty()) w.member("cursor", Cursor);
  if (Offset != 0) w.member("offset", Offset);
  if (Inode != 0) {
    w.key("inode");
    w.value(json::Value(Inode));
  }
  // After the members older agents wrote, and only when taken: an entry without a head keeps
  // the bytes it always had.
  if (HeadBytes != 0) w.member("head_bytes", HeadBytes);
  if (!HeadSHA256.empty()) w.member("head_sha256", HeadSHA256);
  w.endObject();
}

std::string EncodeState(const StateMap& state) {
  std::string out;
  json::Writer w(out);
  w.beginObject();
  for (const auto& [id, position] : state) {
    w.key(id);
    position.writeJson(w);
  }
  w.endObject();
  return out;
}

StatusOr<StateMap> ReadState(const std::string& path) {
  StatusOr<std::string> data = files::ReadFile(path, files::kMaxGrowingFileBytes);
  if (!data) {
    if (data.error().is(Errc::NotExist)) return StateMap{};
    return Fail(data.error());
  }
  if (data->empty()) return StateMap{};
  StatusOr<json::Value> doc = json::Parse(*data);
  if (!doc) return Fail(doc.error());
  if (Status s = json::ExpectObject(*doc, "log state"); !s) return Fail(s.error());
  StateMap state;
  if (doc->is_null()) return state;
  for (const auto& [id, value] : doc->items()) {
    SourceState position;
    if (Status s = decodeSourceState(value, position); !s) return Fail(s.error());
    state.insert_or_assign(id, std::move(position));
  }
  return state;
}

Status WriteState(const std::string& path, const StateMap& state) {
  // A read refused or failed only means there is nothing to compare with: the write decides.
  StatusOr<std::string> current =
      files::ReadFile(path, files::kMaxGrowingFileBytes, files::Links::NoFollow);
  // A cycle that moved no position writes nothing.
  return files::ReplaceOwnFileIfChanged(
      path, EncodeState(state), 0600,
      current ? std::optional<std::string>(std::move(*current)) : std::nullopt);
}

}  // namespace quillmere::logs
