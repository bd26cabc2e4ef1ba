// The configuration file's JSON form: written with the project's writer (two-space indent,
// record order, empty members left out), read with the project's reading rules
// (case-insensitive keys, null as empty, a wrong kind as an error naming the field).
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/log_source.h"
#include "config/internal.h"

namespace quillmere::config {
namespace {

constexpr int kIndent = 2;

// An empty string stands for unset, so a member that a file sets to "" is gone once the
// configuration is encoded again.
void writeIfSet(json::Writer& w, std::string_view key, const std::string& value) {
  if (!value.empty()) w.member(key, value);
}

// Only zero means unset; a negative number is written as it is.
void writeIfSet(json::Writer& w, std::string_view key, std::int64_t value) {
  if (value != 0) w.member(key, value);
}

void writeAccountPolicy(json::Writer& w, const AccountPolicy& p) {
  w.beginObject();
  w.member("username_template", p.UsernameTemplate);
  w.member("default_shell", p.DefaultShell);
  w.member("admin_group", p.AdminGroup);
  w.member("create_home", p.CreateHome);
  w.member("lock_on_revoke", p.LockOnRevoke);
  // Kept when the file had it; never added, so the first-boot file stays as it always was.
  if (p.AdoptExistingAccounts) w.member("adopt_existing_accounts", *p.AdoptExistingAccounts);
  w.endObject();
}

// Runs each reader in turn and stops at the first failure.
template <class... Readers>
Status readAll(Readers&&... readers) {
  // The fold below stores each reader's result here and goes on only while it is a success. If the
  // second of three readers fails, the third never runs and the second's error is returned. What
  // earlier readers stored stays in the target, so a caller that must not expose a half-read
  // record has to decode into a local.
  Status status;
  (void)((status = readers()) && ...);
  return status;
}

Status decodeAccountPolicy(const json::Value& root, AccountPolicy& p) {
  const json::Value* v = json::Member(root, "account_policy");
  if (v == nullptr || v->is_null()) return {};
  Status status = [&]() -> Status {
    if (Status st = json::ExpectObject(*v, "\"account_policy\""); !st) return st;
    return readAll([&] { return json::ReadString(*v, "username_template", p.UsernameTemplate); },
                   [&] { return json::ReadString(*v, "default_shell", p.DefaultShell); },
                   [&] { return json::ReadString(*v, "admin_group", p.AdminGroup); },
                   [&] { return json::ReadBool(*v, "create_home", p.CreateHome); },
                   [&] { return json::ReadBool(*v, "lock_on_revoke", p.LockOnRevoke); },
                   [&] {
                     return json::ReadOptionalBool(*v, "adopt_existing_accounts",
                                                   p.AdoptExistingAccounts);
                   });
  }();
  if (!status) return FailWrap("account_policy", status.error());
  return {};
}

// Absent and null leave the list absent (the default applies); a list, even an empty one, is
// the operator's.
Status decodeOptionalStringList(const json::Value& root, std::string_view key,
                                std::optional<std::vector<std::string>>& out) {
  const json::Value* v = json::Member(root, key);
  if (v == nullptr || v->is_null()) return {};
  // Filled apart from `out`, so a list that fails to decode leaves the optional as it was. The
  // assignment below then sets it even when the list is empty, which keeps [] distinct from an
  // absent key.
  std::vector<std::string> list;
  if (Status st = json::ReadStringList(root, key, list); !st) return st;
  out = std::move(list);
  return {};
}

// Sources are decoded one by one so that an error names the entry it is in.
Status decodeLogSources(const json::Value& root, std::vector<LogSource>& out) {
  const json::Value* list = json::Member(root, "log_sources");
  if (list == nullptr || list->is_null()) return {};
  if (!list->is_array()) {
    return Fail(json::DecodeError("cannot decode " + std::string(list->type_name()) +
                                  " into \"log_sources\" (expected an array)"));
  }
  std::vector<LogSource> sources;
  sources.reserve(list->size());
  for (const json::Value& element : *list) {
    LogSource source;
    if (Status st = DecodeLogSource(element, "log source", EnabledMember::Read, source); !st) {
      return FailWrap("log_sources[" + std::to_string(sources.size()) + "]", st.error());
    }
    sources.push_back(std::move(source));
  }
  out = std::move(sources);
  return {};
}

}  // namespace

std::string encode(const Config& cfg) {
  std::string out;
  json::Writer w(out, kIndent);
  w.beginObject();
  w.member("server_url", cfg.ServerURL);
  writeIfSet(w, "server_id", cfg.ServerID);
  writeIfSet(w, "agent_api_token", cfg.AgentAPIToken);
  writeIfSet(w, "server_ca_path", cfg.ServerCAPath);
  writeIfSet(w, "sync_interval_seconds", cfg.SyncIntervalSeconds);
  writeIfSet(w, "log_batch_size", cfg.LogBatchSize);
  writeIfSet(w, "log_max_event_bytes", cfg.LogMaxEventBytes);
  writeIfSet(w, "log_batch_max_bytes", cfg.LogBatchMaxBytes);
  if (!cfg.LogSources.empty()) {
    w.key("log_sources");
    w.beginArray();
    for (const LogSource& s : cfg.LogSources) WriteLogSource(w, s);
    w.endArray();
  }
  // Kept when the file had it (an enrollment's save must not drop the operator's roots);
  // never added, so the first-boot file stays as it always was.
  if (cfg.LogFileRoots) w.member("log_file_roots", *cfg.LogFileRoots);
  writeIfSet(w, "state_dir", cfg.StateDir);
  w.key("account_policy");
  writeAccountPolicy(w, cfg.AccountPolicy);
  // After everything older, and only when set: a file without them is written as it was.
  writeIfSet(w, "sync_splay_seconds", cfg.SyncSplaySeconds);
  writeIfSet(w, "log_compression", cfg.LogCompression);
  w.endObject();
  return out;
}

// Syntax errors from the parser and field errors from decodeRecord both reach the caller
// unchanged.
StatusOr<Config> decode(std::string_view text) {
  StatusOr<json::Value> root = json::Parse(text);
  if (!root) return Fail(root.error());
  return decodeRecord(*root);
}

StatusOr<Config> decodeRecord(const json::Value& v) {
  if (Status st = json::ExpectObject(v, "the configuration"); !st) return Fail(st.error());
  Config cfg;
  if (v.is_null()) return cfg;
  Status status =
      readAll([&] { return json::ReadString(v, "server_url", cfg.ServerURL); },
              [&] { return json::ReadString(v, "server_id", cfg.ServerID); },
              [&] { return json::ReadString(v, "agent_api_token", cfg.AgentAPIToken); },
              [&] { return json::ReadString(v, "server_ca_path", cfg.ServerCAPath); },
              [&] { return json::ReadInt64(v, "sync_interval_seconds", cfg.SyncIntervalSeconds); },
              [&] { return json::ReadInt64(v, "log_batch_size", cfg.LogBatchSize); },
              [&] { return json::ReadInt64(v, "log_max_event_bytes", cfg.LogMaxEventBytes); },
              [&] { return json::ReadInt64(v, "log_batch_max_bytes", cfg.LogBatchMaxBytes); },
              [&] { return decodeLogSources(v, cfg.LogSources); },
              [&] { return decodeOptionalStringList(v, "log_file_roots", cfg.LogFileRoots); },
              [&] { return json::ReadString(v, "state_dir", cfg.StateDir); },
              [&] { return decodeAccountPolicy(v, cfg.AccountPolicy); },
              [&] { return json::ReadInt64(v, "sync_splay_seconds", cfg.SyncSplaySeconds); },
              [&] { return json::ReadString(v, "log_compression", cfg.LogCompression); });
  if (!status) return Fail(status.error());
  return cfg;
}

}  // namespace quillmere::config
