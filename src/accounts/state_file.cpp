// The state file, accounts.json: which local accounts the agent manages, by user ID.
#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <optional>
#include <utility>

#include "accounts/internal.h"
#include "common/files.h"
#include "common/json.h"
#include "common/strings.h"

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
  // The accounts lie in one vector, so their addresses order equal keys as they were given.
  std::ranges::sort(keys, [](const StateKey& a, const StateKey& b) {
    return std::pair(a.text(), a.account) < std::pair(b.text(), b.account);
  });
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

// The entries of a state file of the shape the agent writes, read one at a time, so that a
// state of many accounts is not held as a document as well: an object with "users" once, an
// object or null; its entries objects of plain values, or plain values themselves; other
// members plain values. Each entry is decoded from a document of its own as it ends, with the
// errors it would give in the whole document. Anything else (a syntax error, a text that must
// be mended, a container elsewhere, a member that names "users" in other case) is unusual:
// the whole document then tells what it says, as it always did.
class UsualState {
 public:
  bool null() {
    return plain([](Dom& d) { return d.null(); }, true);
  }
  bool boolean(bool v) {
    return plain([v](Dom& d) { return d.boolean(v); });
  }
  bool number_integer(json::Value::number_integer_t v) {
    return plain([v](Dom& d) { return d.number_integer(v); });
  }
  bool number_unsigned(json::Value::number_unsigned_t v) {
    return plain([v](Dom& d) { return d.number_unsigned(v); });
  }
  bool number_float(json::Value::number_float_t v, const std::string& text) {
    return plain([v, &text](Dom& d) { return d.number_float(v, text); });
  }
  bool string(std::string& v) {
    return plain([&v](Dom& d) { return d.string(v); });
  }
  bool binary(json::Value::binary_t&) { return unusual(); }
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& k) {
    if (depth_ == kEntry) return dom_.key(k);
    if (depth_ == kUsers) {
      entryKey_ = k;
      return true;
    }
    inUsers_ = k == "users";
    if (!inUsers_) return !strings::EqualFold(k, "users") || unusual();
    if (sawUsers_) return unusual();  // which one the document keeps is for it to say
    sawUsers_ = true;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return unusual();
  }

  // The accounts, or the first error in the order of the keys; nothing when unusual.
  std::optional<StatusOr<StateEntries>> result() {
    if (unusual_) return std::nullopt;
    if (!errors_.empty()) return Fail(errors_.begin()->second);
    return std::move(accounts_);
  }

 private:
  using Dom = nlohmann::detail::json_sax_dom_parser<json::Value>;
  // How many containers are open where a value comes: the state itself, "users", an entry.
  static constexpr int kState = 1;
  static constexpr int kUsers = 2;
  static constexpr int kEntry = 3;

  bool unusual() {
    unusual_ = true;
    return false;
  }

  template <class Forward>
  bool plain(Forward forward, bool null = false) {
    switch (depth_) {
      case kState:
        // A plain member beside "users" is read past; "users" null has no entries, and
        // "users" of another kind is the whole document's error to tell.
        return !inUsers_ || null || unusual();
      case kUsers:
        entry_ = json::Value();
        forward(dom_);
        return endEntry();
      case kEntry:
        return forward(dom_);
      default:
        return unusual();
    }
  }

  bool open(bool object) {
    if (!object) return unusual();
    switch (depth_) {
      case 0:
        break;
      case kState:
        if (!inUsers_) return unusual();
        break;
      case kUsers:
        entry_ = json::Value();
        if (!dom_.start_object(std::size_t(-1))) return unusual();
        break;
      default:
        return unusual();
    }
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    if (depth_ != kUsers) return true;
    if (!dom_.end_object()) return unusual();
    return endEntry();
  }

  // An entry ends: the document keeps the last value of a key.
  bool endEntry() {
    ManagedAccount account;
    accounts_.erase(entryKey_);
    errors_.erase(entryKey_);
    if (Status s = decodeAccount(entry_, account); !s) {
      errors_.insert_or_assign(entryKey_, s.error());
    } else {
      accounts_.insert_or_assign(entryKey_, std::move(account));
    }
    entry_ = json::Value();
    return true;
  }

  json::Value entry_;
  Dom dom_{entry_, false};
  int depth_ = 0;
  bool inUsers_ = false;
  bool sawUsers_ = false;
  bool unusual_ = false;
  std::string entryKey_;
  StateEntries accounts_;
  std::map<std::string, Error> errors_;
};

}  // namespace

StatusOr<StateEntries> decodeStateDocument(std::string_view text) {
  ASSIGN_OR_RETURN(const json::Value doc, json::Parse(text));
  RETURN_IF_ERROR(json::ExpectObject(doc, "account state"));
  StateEntries entries;
  const json::Value* users = json::Member(doc, "users");
  if (users == nullptr || users->is_null()) return entries;
  RETURN_IF_ERROR(json::ExpectObject(*users, "users"));
  for (const auto& [key, value] : users->items()) {
    ManagedAccount account;
    RETURN_IF_ERROR(decodeAccount(value, account));
    entries.insert_or_assign(key, std::move(account));
  }
  return entries;
}

std::optional<StatusOr<StateEntries>> decodeUsualState(std::string_view text) {
  if (strings::TrimSpace(text).empty() || json::Mend(text)) return std::nullopt;
  UsualState sax;
  try {
    if (!json::Value::sax_parse(text.begin(), text.end(), &sax, json::Value::input_format_t::json,
                                true)) {
      return std::nullopt;
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return sax.result();
}

StatusOr<StateEntries> decodeState(std::string_view text) {
  if (std::optional<StatusOr<StateEntries>> usual = decodeUsualState(text)) return *usual;
  return decodeStateDocument(text);
}

StatusOr<StateFile> readStateFile(const std::string& path) {
  StateFile state;
  StatusOr<std::string> text = files::ReadFile(path, files::kMaxGrowingFileBytes);
  if (!text) {
    if (text.error().is(Errc::NotExist)) return state;
    return FailWrap("read state", text.error());
  }
  StatusOr<StateEntries> entries = decodeState(*text);
  if (!entries) return FailWrap("parse state", entries.error());
  state.accounts = std::move(*entries);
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
