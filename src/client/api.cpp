#include "client/api.h"

#include <initializer_list>
#include <unordered_map>
#include <utility>

namespace quillmere::client {
namespace {

// Members that are left out when empty.
void optionalMember(json::Writer& w, std::string_view key, std::string_view value) {
  // Drops the key along with the value. Only strings pass through here; numbers and booleans go
  // straight to the writer, so 0 and false are sent.
  if (!value.empty()) w.member(key, value);
}

using StringField = std::pair<std::string_view, std::string*>;

// Reads the members in the order listed and stops at the first error, so the fields before it are
// already filled by then. The pointers lead into the caller's record, which must outlive the call.
Status readStrings(const json::Value& object, std::initializer_list<StringField> fields) {
  for (const auto& [key, field] : fields) {
    if (Status s = json::ReadString(object, key, *field); !s) return s;
  }
  return {};
}

// One record of a list answer.
template <class Record>
Status decodeElement(const json::Value& value, Record& out) {
  // Decode is an overload set; decodeElement<AccountKey> names exactly one function, which can be
  // handed to the list readers as their element decoder.
  return Decode(value, out);
}

template <class Record>
StatusOr<Record> decodeBody(std::string_view body) {
  StatusOr<json::Value> value = json::ParseFirst(body);
  if (!value) return Fail(value.error());
  // A fresh record meets Decode's demand that `out` starts empty. It leaves this function only
  // after a full decode, so a half-filled one is never returned.
  Record out;
  if (Status s = Decode(*value, out); !s) return Fail(s.error());
  return out;
}

}  // namespace

void EnrollRequest::writeJson(json::Writer& w) const {
  w.beginObject();
  // These three members are written even when empty, so the server finds their keys in each
  // request.
  w.member("token", Token);
  w.member("csr_pem", CSRPEM);
  w.member("host", Host);
  optionalMember(w, "ipv4", IPv4);
  optionalMember(w, "ipv6", IPv6);
  optionalMember(w, "server_id", ServerID);
  optionalMember(w, "agent_id", AgentID);
  w.endObject();
}

void AccountSyncEntry::writeJson(json::Writer& w) const {
  w.beginObject();
  w.member("user_id", UserID);
  w.member("system_username", SystemUsername);
  w.member("present", Present);
  w.endObject();
}

void SyncReportRequest::writeJson(json::Writer& w) const {
  w.beginObject();
  // Both counts are written at 0 too: a report with nothing else set is
  // {"applied_count":0,"revoked_count":0}.
  w.member("applied_count", AppliedCount);
  w.member("revoked_count", RevokedCount);
  optionalMember(w, "message", Message);
  // The key and its object stand under one condition, since a key without a value would break the
  // JSON. The map iterates in key order, so equal metadata gives equal text.
  if (!Metadata.empty()) {
    w.key("metadata");
    w.beginObject();
    for (const auto& [key, value] : Metadata) {
      w.key(key);
      w.value(value);
    }
    w.endObject();
  }
  if (!Accounts.empty()) {
    w.key("accounts");
    w.beginArray();
    for (const AccountSyncEntry& entry : Accounts) entry.writeJson(w);
    w.endArray();
  }
  w.endObject();
}

void HeartbeatRequest::writeJson(json::Writer& w) const {
  w.beginObject();
  optionalMember(w, "host", Host);
  optionalMember(w, "ipv4", IPv4);
  optionalMember(w, "ipv6", IPv6);
  // Tests whether a value is there, not whether it is nonzero. With nothing set at all the
  // heartbeat is an empty object.
  if (PingMs) w.member("ping_ms", *PingMs);
  w.endObject();
}

Status Decode(const json::Value& value, EnrollResponse& out) {
  if (Status s = json::ExpectObject(value, "EnrollResponse"); !s) return s;
  // Wire names and field names differ here, as in client_cert_pem for ClientCert. Required members
  // are not checked at this point: Enroll passes the record to checkEnrollResponse, which refuses
  // empty ones.
  if (Status s = readStrings(value, {{"server_id", &out.ServerID},
                                     {"client_cert_pem", &out.ClientCert},
                                     {"ca_cert_pem", &out.CACert},
                                     {"agent_api_token", &out.AgentToken},
                                     {"sync_profile", &out.SyncProfile},
                                     {"display_name", &out.DisplayName}});
      !s)
    return s;
  return {};
}

Status Decode(const json::Value& value, UserCAResponse& out) {
  if (Status s = json::ExpectObject(value, "UserCAResponse"); !s) return s;
  // An empty key is not refused here but in FetchUserCA.
  if (Status s = json::ReadString(value, "public_key", out.PublicKey); !s) return s;
  return json::ReadString(value, "fingerprint", out.Fingerprint);
}

Status Decode(const json::Value& value, AccountKey& out) {
  if (Status s = json::ExpectObject(value, "AccountKey"); !s) return s;
  if (Status s = json::ReadString(value, "public_key", out.PublicKey); !s) return s;
  return json::ReadString(value, "fingerprint", out.Fingerprint);
}

Status Decode(const json::Value& value, AccountAccess& out) {
  if (Status s = json::ExpectObject(value, "AccountAccess"); !s) return s;
  if (Status s = json::ReadInt64(value, "user_id", out.UserID); !s) return s;
  if (Status s = readStrings(value, {{"username", &out.Username},
                                     {"email", &out.Email},
                                     {"system_username", &out.SystemUsername}});
      !s)
    return s;
  // Each key is an object of its own, decoded by the AccountKey overload above.
  return json::ReadList(value, "keys", out.Keys, decodeElement<AccountKey>);
}

Status Decode(const json::Value& value, LogSourceConfig& out) {
  return DecodeLogSource(value, "LogSourceConfig", EnabledMember::Ignored, out);
}

StatusOr<EnrollResponse> DecodeEnrollResponse(std::string_view body) {
  return decodeBody<EnrollResponse>(body);
}

StatusOr<UserCAResponse> DecodeUserCAResponse(std::string_view body) {
  return decodeBody<UserCAResponse>(body);
}

StatusOr<std::vector<AccountAccess>> DecodeAccountAccessList(std::string_view body) {
  // What Decode reads of an entry and of its keys: nothing else of the list is kept.
  static const json::RecordShape kKey{{{"public_key"}, {"fingerprint"}}};
  static const json::RecordShape kEntry{
      {{"user_id"}, {"username"}, {"email"}, {"system_username"}, {"keys", &kKey}}};
  std::vector<AccountAccess> out;
  std::unordered_map<std::int64_t, std::size_t> byUserID;
  const auto keep = [&](const json::Value& value) -> Status {
    AccountAccess entry;
    if (Status s = Decode(value, entry); !s) return s;
    const auto [at, first] = byUserID.try_emplace(entry.UserID, out.size());
    if (first) {
      out.push_back(std::move(entry));
    } else {
      out[at->second] = std::move(entry);
    }
    return {};
  };
  if (Status s = json::ForEachRecord(body, "[]AccountAccess", kEntry, keep); !s) {
    return Fail(s.error());
  }
  return out;
}

StatusOr<std::vector<LogSourceConfig>> DecodeLogSourceConfigList(std::string_view body) {
  std::vector<LogSourceConfig> out;
  const auto keep = [&](const json::Value& value) -> Status {
    if (out.size() == kMaxLogSources) {
      return Fail(
          json::DecodeError("more than " + std::to_string(kMaxLogSources) + " log sources"));
    }
    LogSourceConfig source;
    if (Status s = Decode(value, source); !s) return s;
    out.push_back(std::move(source));
    return {};
  };
  const json::RecordShape& shape = LogSourceShape(EnabledMember::Ignored);
  if (Status s = json::ForEachRecord(body, "[]LogSourceConfig", shape, keep, kMaxLogSourceValues);
      !s) {
    return Fail(s.error());
  }
  return out;
}

}  // namespace quillmere::client
