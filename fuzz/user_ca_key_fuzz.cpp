// The user CA key check (accounts::checkUserCAKey): whatever the server sends as its CA key,
// either a refusal that says so or one line sshd reads as exactly one key of a known type.
#include <algorithm>
#include <array>
#include <string>

#include "accounts/internal.h"
#include "fuzz_support.h"

using namespace quillmere;

namespace {

constexpr std::array<std::string_view, 7> kKnownTypes = {"ssh-ed25519",
                                                         "ssh-rsa",
                                                         "ecdsa-sha2-nistp256",
                                                         "ecdsa-sha2-nistp384",
                                                         "ecdsa-sha2-nistp521",
                                                         "sk-ssh-ed25519@openssh.com",
                                                         "sk-ecdsa-sha2-nistp256@openssh.com"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view key = fuzz::Text(data, size);
  const Status checked = accounts::checkUserCAKey(key);
  if (!checked) {
    FUZZ_CHECK_DETAIL(checked.error().text().starts_with("user ca key invalid: "),
                      checked.error().text());
    return 0;
  }
  // What passes is one line: nothing sshd could read as a second key or a directive.
  FUZZ_CHECK(key.find_first_of(std::string_view("\n\r\0", 3)) == std::string_view::npos);
  const std::string_view type = key.substr(0, key.find_first_of(" \t"));
  FUZZ_CHECK_DETAIL(std::ranges::find(kKnownTypes, type) != kKnownTypes.end(), type);
  FUZZ_CHECK(type.size() < key.size());  // the key data follows the type
  // Two valid lines are never one valid key.
  const std::string twice = std::string(key) + "\n" + std::string(key);
  FUZZ_CHECK(!accounts::checkUserCAKey(twice));
  return 0;
}
