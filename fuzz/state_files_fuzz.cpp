// The readers of the agent's state files: the per-source log state (logs/state) and the
// account state (accounts/state_file). A file that reads is written back in the agent's own form,
// which reads as the same entries.
#include "accounts/internal.h"
#include "fuzz_support.h"
#include "logs/store.h"
#include "logs/store/files.h"

namespace {

using namespace quillmere;

void logState(const std::filesystem::path& file) {
  const StatusOr<logs::StateMap> state = logs::ReadState(file.string());
  if (!state) return;
  const std::string written = logs::EncodeState(*state);
  fuzz::WriteFile(file, written);
  const StatusOr<logs::StateMap> again = logs::ReadState(file.string());
  FUZZ_CHECK_DETAIL(again && *again == *state, written);
}

// Read one entry at a time or as one document, a state text reads the same.
void accountStateReaders(std::string_view text) {
  const auto read = accounts::decodeState(text);
  const auto whole = accounts::decodeStateDocument(text);
  FUZZ_CHECK(bool(read) == bool(whole));
  if (!whole) {
    FUZZ_CHECK_DETAIL(read.error().text() == whole.error().text(), whole.error().text());
    return;
  }
  FUZZ_CHECK(read->size() == whole->size());
  for (const auto& [key, account] : *whole) {
    const auto it = read->find(key);
    FUZZ_CHECK_DETAIL(it != read->end(), key);
    FUZZ_CHECK(it->second.UserID == account.UserID && it->second.SystemUser == account.SystemUser);
  }
}

void accountState(const std::filesystem::path& file) {
  const auto accounts = accounts::loadState(file.string());
  if (!accounts) return;
  std::vector<accounts::ManagedAccount> values;
  for (const auto& [key, account] : *accounts) values.push_back(account);
  const std::string written = accounts::encodeState(values);
  fuzz::WriteFile(file, written);
  const auto again = accounts::loadState(file.string());
  FUZZ_CHECK_DETAIL(again, written);
  // Written keyed by user ID: one entry per ID, the last of the map's order.
  std::map<std::int64_t, const accounts::ManagedAccount*> byID;
  for (const accounts::ManagedAccount& account : values) byID[account.UserID] = &account;
  FUZZ_CHECK(again->size() == byID.size());
  for (const auto& [key, account] : *again) {
    FUZZ_CHECK_DETAIL(key == std::to_string(account.UserID), key);
    FUZZ_CHECK(byID.at(account.UserID)->SystemUser == account.SystemUser);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::filesystem::path dir = fuzz::ScratchDir() / "state";
  fuzz::ResetDir(dir);
  const std::string_view text = fuzz::Text(data, size);
  fuzz::WriteFile(dir / "log.state.json", text);
  logState(dir / "log.state.json");
  fuzz::WriteFile(dir / "accounts.json", text);
  accountState(dir / "accounts.json");
  accountStateReaders(text);
  return 0;
}
