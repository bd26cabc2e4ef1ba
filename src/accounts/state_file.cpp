// The state file, accounts.json: which local accounts the agent manages, by user ID.
#include <algorithm>
#include <array>
#include <charconv>
#include <map>

#include "accounts/internal.h"
#include "common/files.h"
#include "common/json.h"

namespace quillmere::accounts {
namespace {

Status decodeAccount(const json::Value& value, ManagedAccount& out) {
  RETURN_IF_ERROR(json::ExpectObject(value, "managed account"));
  RETURN_IF_ERROR(json::ReadInt64(value, "user_id", out.UserID));
  return json::ReadString(value, "system_username", out.SystemUser);
}

// The key of an entry of the state file: the user ID's decimal text, compared as text.
struct StateKey {
  std::array<char, 20> digits{};
  std::uint8_t size = 0;
  const ManagedAccount* account = nullptr;

  std::string_view text() const { return {digits.data(), size}; }
};

StateKey stateKey(const ManagedAccount& account) {
  StateKey key{.account = &account};
  const auto [end, ec] =
      std::to_chars(key.digits.data(), key.digits.data() + key.digits.size(), account.UserID);
  key.size = static_cast<std::uint8_t>(end - key.digits.data());
  return key;
}

// One entry per key, the last of `accounts` with it, in the keys' byte order: the order and
// the choice of a map filled with insert_or_assign, without a node per entry.
std::vector<StateKey> stateKeys(const std::vector<ManagedAccount>& accounts) {
  std::vector<StateKey> keys;
  keys.reserve(accounts.size());
  for (const ManagedAccount& account : accounts) keys.push_back(stateKey(account));
  std::ranges::stable_sort(keys, {}, &StateKey::text);
  // Of equal keys the last one stays: reversed, unique keeps the first of each run.
  std::ranges::reverse(keys);
  const auto [from, to] = std::ranges::unique(
      keys, [](const StateKey& a, const StateKey& b) { return a.text() == b.text(); });
  keys.erase(from, to);
  std::ranges::reverse(keys);
  return keys;
}

// The state file's bytes in pieces of some kilobytes: a state of many accounts is not held
// whole beside them.
files::Pieces statePieces(const std::vector<StateKey>& keys) {
  return [&keys](const files::PutPiece& put) -> Status {
    constexpr std::size_t kPieceBytes = std::size_t{64} << 10;
    std::string out;
    json::Writer w(out, 2);
    w.beginObject();
    w.key("users");
    w.beginObject();
    for (const StateKey& key : keys) {
      w.key(key.text());
      w.beginObject();
      w.member("user_id", key.account->UserID);
      w.member("system_username", key.account->SystemUser);
      w.endObject();
      if (out.size() >= kPieceBytes) {
        RETURN_IF_ERROR(put(out));
        out.clear();
      }
    }
    w.endObject();
    w.endObject();
    return put(out);
  };
}

}  // namespace

StatusOr<StateFile> readStateFile(const std::string& path) {
  StateFile state;
  StatusOr<std::string> text = files::ReadFile(path, files::kMaxGrowingFileBytes);
  if (!text) {
    if (text.error().is(Errc::NotExist)) return state;
    return FailWrap("read state", text.error());
  }
  StatusOr<json::Value> doc = json::Parse(*text);
  if (!doc) return FailWrap("parse state", doc.error());
  if (Status s = json::ExpectObject(*doc, "account state"); !s) {
    return FailWrap("parse state", s.error());
  }
  if (const json::Value* users = json::Member(*doc, "users");
      users != nullptr && !users->is_null()) {
    if (Status s = json::ExpectObject(*users, "users"); !s) {
      return FailWrap("parse state", s.error());
    }
    for (const auto& [key, value] : users->items()) {
      ManagedAccount account;
      if (Status s = decodeAccount(value, account); !s) return FailWrap("parse state", s.error());
      state.accounts.insert_or_assign(key, std::move(account));
    }
  }
  state.bytes = std::move(*text);
  return state;
}

StatusOr<std::map<std::string, ManagedAccount>> loadState(const std::string& path) {
  ASSIGN_OR_RETURN(StateFile state, readStateFile(path));
  return std::move(state.accounts);
}

std::string encodeState(const std::vector<ManagedAccount>& accounts) {
  std::string out;
  // Appending never fails, so neither do the pieces.
  static_cast<void>(statePieces(stateKeys(accounts))([&](std::string_view piece) {
    out.append(piece);
    return Status{};
  }));
  return out;
}

Status saveState(const std::string& path, const std::vector<ManagedAccount>& accounts) {
  return saveStateIfChanged(path, accounts, std::nullopt);
}

Status saveStateIfChanged(const std::string& path, const std::vector<ManagedAccount>& accounts,
                          const std::optional<std::string>& current) {
  if (Status s = files::MakeDirs(files::DirName(path), 0700); !s) {
    return FailWrap("create state dir", s.error());
  }
  const std::vector<StateKey> keys = stateKeys(accounts);
  if (Status s = files::ReplaceOwnFileIfChanged(path, statePieces(keys), 0600, current); !s) {
    return FailWrap("write state", s.error());
  }
  return {};
}

}  // namespace quillmere::accounts
