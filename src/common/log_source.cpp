// The log source's JSON object, read and written member by member from its one list.
#include "common/log_source.h"

namespace quillmere {
namespace {

template <class... Visitors>
struct Overloaded : Visitors... {
  using Visitors::operator()...;
};

json::RecordShape shapeOf(EnabledMember enabled) {
  json::RecordShape shape;
  for (const LogSourceMember& member : kLogSourceMembers) {
    const Overloaded add{
        [&](std::string LogSource::*) { shape.members.push_back({.key = member.key}); },
        [&](MatchMap LogSource::*) {
          shape.members.push_back({.key = member.key, .listMap = true});
        },
        [&](std::optional<bool> LogSource::*) {
          if (enabled == EnabledMember::Read) shape.members.push_back({.key = member.key});
        },
    };
    std::visit(add, member.field);
  }
  return shape;
}

}  // namespace

const json::RecordShape& LogSourceShape(EnabledMember enabled) {
  static const json::RecordShape read = shapeOf(EnabledMember::Read);
  static const json::RecordShape ignored = shapeOf(EnabledMember::Ignored);
  return enabled == EnabledMember::Read ? read : ignored;
}

Status DecodeLogSource(const json::Value& value, std::string_view what, EnabledMember enabled,
                       LogSource& out) {
  if (Status s = json::ExpectObject(value, what); !s) return s;
  if (value.is_null()) return {};
  for (const LogSourceMember& member : kLogSourceMembers) {
    const Overloaded read{
        [&](std::string LogSource::*field) {
          return json::ReadString(value, member.key, out.*field);
        },
        [&](MatchMap LogSource::*field) {
          return json::ReadStringListMap(value, member.key, out.*field);
        },
        [&](std::optional<bool> LogSource::*field) -> Status {
          if (enabled == EnabledMember::Ignored) return {};
          return json::ReadOptionalBool(value, member.key, out.*field);
        },
    };
    if (Status s = std::visit(read, member.field); !s) return s;
  }
  return {};
}

void WriteLogSource(json::Writer& w, const LogSource& source) {
  w.beginObject();
  for (const LogSourceMember& member : kLogSourceMembers) {
    const Overloaded write{
        [&](std::string LogSource::*field) {
          const std::string& text = source.*field;
          if (!text.empty() || field == &LogSource::Kind) w.member(member.key, text);
        },
        [&](MatchMap LogSource::*field) {
          if (!(source.*field).empty()) w.member(member.key, source.*field);
        },
        [&](std::optional<bool> LogSource::*field) {
          if ((source.*field).has_value()) w.member(member.key, *(source.*field));
        },
    };
    std::visit(write, member.field);
  }
  w.endObject();
}

}  // namespace quillmere
