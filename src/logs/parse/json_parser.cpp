// The JSON parser: a line that is a JSON object gives its members as "json." fields, and its
// time, message, user and address where the usual members hold them.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "logs/event.h"
#include "logs/instant.h"
#include "logs/parse/json_object.h"
#include "logs/parse/parsers.h"
#include "logs/parse/timestamps.h"
#include "logs/shared/text.h"

namespace quillmere::logs {
namespace {

std::string trimmedText(std::string_view s) { return std::string(trimSpace(s)); }

// The first of `keys` whose member's text form, passed through `clean`, is not empty.
template <std::size_t N, class Clean>
std::string firstMemberText(const JsonObject& object, const std::array<const char*, N>& keys,
                            Clean clean) {
  for (const char* key : keys) {
    const JsonValue* member = object.find(key);
    if (member == nullptr) continue;
    std::string text = clean(member->text);
    if (!text.empty()) return text;
  }
  return {};
}

}  // namespace

bool applyJSONParser(Event& event) {
  std::optional<JsonObject> payload = decodeJSONObject(event.Message);
  if (!payload) return false;
  // The members' texts are read first and then moved into Fields, never copied.
  const std::optional<Time> t = parseJSONTimestamp(*payload);
  constexpr std::array<const char*, 3> kMessageKeys = {"message", "msg", "log"};
  std::string message = firstMemberText(*payload, kMessageKeys, compactWhitespace);
  if (event.Username.empty()) {
    constexpr std::array<const char*, 2> kUserKeys = {"username", "user"};
    event.Username = firstMemberText(*payload, kUserKeys, trimmedText);
  }
  if (event.SourceIP.empty()) {
    constexpr std::array<const char*, 4> kAddressKeys = {"source_ip", "ip", "remote_addr",
                                                         "client_ip"};
    event.SourceIP = firstMemberText(*payload, kAddressKeys, trimmedText);
  }
  for (JsonMember& member : payload->members) {
    const std::string_view key = trimSpace(member.name);
    if (key.empty()) continue;
    std::string field;
    field.reserve(5 + key.size());
    field.append("json.").append(key);
    event.Fields.insert_or_assign(std::move(field), std::move(member.value.text));
  }
  if (t) maybeSetParsedTimestamp(event, *t);
  if (!message.empty()) event.Message = std::move(message);
  return true;
}

}  // namespace quillmere::logs
