// The records of the agent API and their JSON. Each record the agent sends writes itself with
// one writeJson (members in field order, with its omit-when-empty rule); the answers it
// receives are read with the Decode functions, which follow the reading rules of common/json,
// and are never written back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/log_source.h"

namespace quillmere::client {

struct EnrollRequest {
  std::string Token;
  std::string CSRPEM;
  std::string Host;
  std::string IPv4;      // omitted when empty
  std::string IPv6;      // omitted when empty
  std::string ServerID;  // omitted when empty
  std::string AgentID;   // omitted when empty; never filled by the agent

  void writeJson(json::Writer& w) const;
};

struct EnrollResponse {
  std::string ServerID;
  std::string ClientCert;
  std::string CACert;
  std::string AgentToken;
  std::string SyncProfile;
  std::string DisplayName;

  friend bool operator==(const EnrollResponse&, const EnrollResponse&) = default;
};

struct UserCAResponse {
  std::string PublicKey;
  std::string Fingerprint;

  friend bool operator==(const UserCAResponse&, const UserCAResponse&) = default;
};

struct AccountKey {
  std::string PublicKey;
  std::string Fingerprint;

  friend bool operator==(const AccountKey&, const AccountKey&) = default;
};

struct AccountAccess {
  std::int64_t UserID = 0;
  std::string Username;
  std::string Email;
  std::string SystemUsername;
  std::vector<AccountKey> Keys;

  friend bool operator==(const AccountAccess&, const AccountAccess&) = default;
};

struct AccountSyncEntry {
  std::int64_t UserID = 0;
  std::string SystemUsername;
  bool Present = false;

  void writeJson(json::Writer& w) const;
};

struct SyncReportRequest {
  std::int64_t AppliedCount = 0;
  std::int64_t RevokedCount = 0;
  std::string Message;                          // omitted when empty
  std::map<std::string, json::Value> Metadata;  // omitted when empty; never filled
  std::vector<AccountSyncEntry> Accounts;       // omitted when empty

  void writeJson(json::Writer& w) const;
};

struct HeartbeatRequest {
  std::string Host;                    // omitted when empty
  std::string IPv4;                    // omitted when empty
  std::string IPv6;                    // omitted when empty
  std::optional<std::int64_t> PingMs;  // omitted only when absent: a measured 0 is sent

  void writeJson(json::Writer& w) const;
};

// One source of the server's log configuration (the one log source record of the agent; the
// server's sources have no "enabled").
using LogSourceConfig = LogSource;

// The compact wire form of a record the agent sends.
template <class Record>
std::string EncodeJson(const Record& record) {
  std::string out;
  json::Writer w(out);
  record.writeJson(w);
  return out;
}

// Decoders from a parsed value: `value` must be an object (null reads as an empty one) and
// `out` starts empty. A value of the wrong kind is an Errc::Decode error.
Status Decode(const json::Value& value, EnrollResponse& out);
Status Decode(const json::Value& value, UserCAResponse& out);
Status Decode(const json::Value& value, AccountKey& out);
Status Decode(const json::Value& value, AccountAccess& out);
Status Decode(const json::Value& value, LogSourceConfig& out);

// Decoders from an answer body: exactly one JSON value is read and the rest is ignored; an
// empty body is an end-of-input error. Lists: null or [] give an empty list.
StatusOr<EnrollResponse> DecodeEnrollResponse(std::string_view body);
StatusOr<UserCAResponse> DecodeUserCAResponse(std::string_view body);
// The access list is decoded entry by entry, so its memory follows the entries kept, not the
// text's shape; a later entry with the user ID of an earlier one takes that one's place, as
// the sync reads the list.
StatusOr<std::vector<AccountAccess>> DecodeAccountAccessList(std::string_view body);
// The log configuration likewise keeps one source at a time and only what is read of it. A
// source costs the agent some 400 bytes however little its text holds, and a match value some
// 32, so both are counted: more than kMaxLogSources is "more than 1024 log sources", more
// than kMaxLogSourceValues kept values in all (json::ForEachRecord) "more than 65536 values
// in []LogSourceConfig".
inline constexpr std::size_t kMaxLogSources = 1024;
inline constexpr std::size_t kMaxLogSourceValues = 65536;
StatusOr<std::vector<LogSourceConfig>> DecodeLogSourceConfigList(std::string_view body);

}  // namespace quillmere::client
