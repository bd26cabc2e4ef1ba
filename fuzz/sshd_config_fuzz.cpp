// The sshd configuration editing (accounts/ssh): whatever the main configuration or an old
// drop-in holds, one edit makes sshd trust the user CA for the managed group, a second edit
// changes nothing, and the operator's text is kept.
//
// Input: one byte (even: no drop-in directory, the main configuration is edited; odd: the
// drop-in directory exists and holds the text as an old drop-in), then the file's text.
#include "accounts/internal.h"
#include "fuzz_support.h"

using namespace quillmere;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool dropIn = data[0] % 2 == 1;
  const std::string_view text = fuzz::Text(data + 1, size - 1);
  static const std::filesystem::path root = fuzz::ScratchDir() / "root";
  fuzz::ResetDir(root / "etc/ssh");
  accounts::HostPaths paths = accounts::HostPaths::Under(root.string());
  // The key file is only named in the text, never opened here: its real path lets seeds hold
  // the blocks exactly as the agent writes them.
  paths.caKeyFile = accounts::HostPaths::Real().caKeyFile;
  if (dropIn) {
    fuzz::ResetDir(paths.dropInDir);
    fuzz::WriteFile(paths.dropInFile, text);
  } else {
    fuzz::WriteFile(paths.sshdConfig, text);
  }

  const StatusOr<std::string> first = accounts::ensureSSHDConfig(paths);
  FUZZ_CHECK_DETAIL(first, first ? std::string() : first.error().text());
  const bool firstWrote = !first->empty();
  FUZZ_CHECK(!firstWrote || *first == (dropIn ? paths.dropInFile : paths.sshdConfig));
  const std::string block = accounts::trustBlock(paths.caKeyFile);
  const std::string edited = fuzz::ReadFile(dropIn ? paths.dropInFile : paths.sshdConfig);
  if (dropIn) {
    FUZZ_CHECK(edited == block);
    FUZZ_CHECK(firstWrote == (text != block));
    FUZZ_CHECK(!std::filesystem::exists(paths.sshdConfig));
  } else {
    FUZZ_CHECK(edited.find(accounts::trustLine(paths.caKeyFile)) != std::string::npos);
    if (!firstWrote) FUZZ_CHECK(edited == text);
    if (firstWrote && text.find(accounts::trustLine(paths.caKeyFile)) == std::string_view::npos) {
      std::string want(text);
      if (want.empty() || want.back() != '\n') want += '\n';
      FUZZ_CHECK_DETAIL(edited == want + std::string(accounts::kMainConfigMarker) + block, edited);
    }
  }

  // An edit mends one block of an earlier version at a time: a text holding two needs two.
  const std::string oldBlock = std::string(accounts::kMainConfigMarker) +
                               accounts::trustLine(paths.caKeyFile) + "\nMatch Group " +
                               accounts::kManagedGroup + "\n";
  const bool oldBlockLeft = edited.find(oldBlock) != std::string::npos;
  const StatusOr<std::string> second = accounts::ensureSSHDConfig(paths);
  FUZZ_CHECK(second);
  if (!oldBlockLeft) {
    FUZZ_CHECK(second->empty());
    FUZZ_CHECK(fuzz::ReadFile(dropIn ? paths.dropInFile : paths.sshdConfig) == edited);
  }
  return 0;
}
