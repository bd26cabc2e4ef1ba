// The readers of the host's account files (accounts/users, accounts/account_files): passwd,
// group, shadow and login.defs, the snapshot a sync reads them into, and the name checks in
// front of every account tool. The same text serves as all four files.
//
// Input: the account name, a line break, then the files' text.
#include "accounts/internal.h"
#include "fuzz_support.h"

using namespace quillmere;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string_view> parts = fuzz::Split(fuzz::Text(data, size), "\n", 2);
  if (parts.size() < 2) return 0;
  const std::string_view name = parts[0];
  const std::string_view content = parts[1];
  static const std::filesystem::path dir = fuzz::ScratchDir() / "etc";
  fuzz::ResetDir(dir);
  const std::string file = (dir / "passwd").string();
  fuzz::WriteFile(file, content);

  const StatusOr<accounts::PasswdEntry> user = accounts::lookupUser(name, file);
  if (user) {
    FUZZ_CHECK_DETAIL(content.find(std::string(name) + ":") != std::string_view::npos, name);
    FUZZ_CHECK(content.find(user->Home) != std::string_view::npos);
  }
  const StatusOr<bool> group = accounts::groupExists(name, file);
  if (group && *group) FUZZ_CHECK_DETAIL(content.find(name) != std::string_view::npos, name);

  // The snapshot answers exactly as the scans of the files do.
  accounts::HostPaths paths = accounts::HostPaths::Under(fuzz::ScratchDir().string());
  paths.passwd = paths.group = paths.shadow = file;
  accounts::AccountFiles files = accounts::AccountFiles::Read(paths, true);
  const auto answersAsTheScan = [&](const StatusOr<accounts::PasswdEntry>& answer) {
    FUZZ_CHECK_DETAIL(bool(answer) == bool(user), name);
    if (user) FUZZ_CHECK(answer->UID == user->UID && answer->Home == user->Home);
    if (!user) FUZZ_CHECK(answer.error().text() == user.error().text());
  };
  answersAsTheScan(files.lookup(name));
  const StatusOr<bool> snapshotGroup = files.groupExists(name);
  FUZZ_CHECK_DETAIL(bool(snapshotGroup) == bool(group), name);
  if (group) FUZZ_CHECK(*snapshotGroup == *group);
  // Facts are only had for an account whose passwd entry reads.
  if (files.facts(name)) FUZZ_CHECK_DETAIL(user, name);
  // Once a tool ran for the name, the followed passwd answers, the same again.
  files.touched(name);
  answersAsTheScan(files.lookup(name));

  const accounts::UidRange range = accounts::readUidRange(file);
  FUZZ_CHECK(range.min >= 0 && range.max >= 0);
  const Status refused = accounts::refuseUnmanagedAccount(name, user, range);
  if (user && (user->UID == 0 || user->UID < range.min || user->UID > range.max)) {
    FUZZ_CHECK_DETAIL(!refused, name);
  }

  // A name of digits alone reads as a user ID to `id`: never a name the tools get.
  const Status named = accounts::checkName(name);
  if (!name.empty() && name.find_first_not_of("0123456789") == std::string_view::npos) {
    FUZZ_CHECK_DETAIL(!named, name);
  }
  const std::string rendered = accounts::renderUsername(content.substr(0, 64), name, 1001);
  FUZZ_CHECK(!rendered.empty() && rendered.size() <= 32);
  return 0;
}
