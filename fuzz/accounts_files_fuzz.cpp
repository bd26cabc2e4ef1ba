// The readers of the host's account files (accounts/users): passwd, group and login.defs, and
// the name checks in front of every account tool. The same text serves as all three files.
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

  const StatusOr<accounts::passwdEntry> user = accounts::lookupUser(name, file);
  if (user) {
    FUZZ_CHECK_DETAIL(content.find(std::string(name) + ":") != std::string_view::npos, name);
    FUZZ_CHECK(content.find(user->Home) != std::string_view::npos);
  }
  const StatusOr<bool> group = accounts::groupExists(name, file);
  if (group && *group) FUZZ_CHECK_DETAIL(content.find(name) != std::string_view::npos, name);

  const accounts::UidRange range = accounts::readUidRange(file);
  FUZZ_CHECK(range.min >= 0 && range.max >= 0);
  const Status refused = accounts::refuseUnmanagedAccount(name, range, file);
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
