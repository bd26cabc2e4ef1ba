// sshd's trust in the server's user CA, the certificate-only block for the managed group,
// and the authorized_keys files of managed accounts.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <optional>

#include "accounts/internal.h"
#include "common/files.h"
#include "common/process.h"
#include "common/strings.h"

namespace quillmere::accounts {
namespace {

std::string str(std::string_view s) { return std::string(s); }

// Whether `name` is an executable file in one of the directories of PATH.
bool foundOnPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "";
  for (;;) {
    std::size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    std::string candidate = (dir.empty() ? std::string(".") : str(dir)) + "/" + str(name);
    StatusOr<files::FileInfo> info = files::Stat(candidate);
    if (info && info->isRegular && ::access(candidate.c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) return false;
    dirs.remove_prefix(colon + 1);
  }
}

// The first two lines of the block: the CA is trusted inside it, for the group only.
std::string blockHead(std::string_view caKeyFile) {
  return "Match Group " + str(kManagedGroup) + "\n    " + trustLine(caKeyFile) + "\n";
}

// The main configuration's block as earlier versions appended it: the trust line ahead of
// "Match Group", where it applies to every account.
std::string oldMainBlockHead(std::string_view caKeyFile) {
  return str(kMainConfigMarker) + trustLine(caKeyFile) + "\nMatch Group " + kManagedGroup + "\n";
}

StatusOr<std::string> ensureMainConfig(const HostPaths& paths) {
  StatusOr<std::string> text = files::ReadFile(paths.sshdConfig, files::kMaxGrowingFileBytes);
  if (!text) return FailWrap("read sshd config", text.error());
  std::string updated = *text;
  std::string oldHead = oldMainBlockHead(paths.caKeyFile);
  if (std::size_t at = updated.find(oldHead); at != std::string::npos) {
    updated.replace(at, oldHead.size(), str(kMainConfigMarker) + blockHead(paths.caKeyFile));
  } else if (updated.find(trustLine(paths.caKeyFile)) != std::string::npos) {
    return std::string();
  } else {
    if (updated.empty() || updated.back() != '\n') updated += '\n';
    updated += kMainConfigMarker;
    updated += trustBlock(paths.caKeyFile);
  }
  if (Status s = files::ReplaceFile(paths.sshdConfig, updated, 0644); !s) {
    return FailWrap("write sshd config", s.error());
  }
  return paths.sshdConfig;
}

// Gives `fd` to `owner` unless `st`, the file's own fstat, shows it is theirs already.
Status chownFd(int fd, const struct stat& st, const PasswdEntry& owner) {
  constexpr std::int64_t kMaxID = std::numeric_limits<uid_t>::max() - 1;  // -1 means "keep"
  if (owner.UID < 0 || owner.UID > kMaxID || owner.GID < 0 || owner.GID > kMaxID) {
    return Fail("owner " + std::to_string(owner.UID) + ":" + std::to_string(owner.GID) +
                " out of range");
  }
  const auto uid = static_cast<uid_t>(owner.UID);
  const auto gid = static_cast<gid_t>(owner.GID);
  if (st.st_uid == uid && st.st_gid == gid) return {};
  int rc;
  do {
    rc = ::fchown(fd, uid, gid);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return Fail(Error::FromErrno(errno, "fchown"));
  return {};
}

Status statFd(int fd, struct stat& st) {
  if (::fstat(fd, &st) < 0) return Fail(Error::FromErrno(errno, "fstat"));
  return {};
}

// Whether the open file of `size` bytes holds exactly `content`.
bool holdsExactly(int fd, off_t size, std::string_view content) {
  if (size < 0 || static_cast<std::size_t>(size) != content.size()) return false;
  if (content.empty()) return true;
  std::string held(content.size(), '\0');
  return files::ReadFullAt(fd, 0, held) && held == content;
}

StatusOr<files::UniqueFd> openSSHDir(const std::string& home, const std::string& dir) {
  if (Status s = files::MakeDirs(home, 0700); !s) return FailWrap("mkdir " + dir, s.error());
  StatusOr<files::UniqueFd> homeFd =
      files::Open(home, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0, files::Links::Follow);
  if (!homeFd) return FailWrap("mkdir " + dir, homeFd.error());
  if (::mkdirat(homeFd->get(), ".ssh", 0700) < 0 && errno != EEXIST) {
    return FailWrap("mkdir " + dir, Error::FromErrno(errno, "mkdir"));
  }
  files::UniqueFd dirFd(
      ::openat(homeFd->get(), ".ssh", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dirFd) return FailWrap("mkdir " + dir, Error::FromErrno(errno, "open"));
  return dirFd;
}

struct KeysFile {
  files::UniqueFd fd;
  struct stat st {};
};

// Writes authorized_keys inside the opened directory. Opened without following a link and
// without blocking (a FIFO planted there would otherwise hang the agent), and truncated only
// once it is known to be a plain file with one link, so no other file is ever emptied. A file
// that already holds exactly `content` is left as it is: every cycle rewrites the keys of every
// managed account, and a converged one should cost a look, not a write.
StatusOr<KeysFile> writeKeysFile(int dirFd, std::string_view content) {
  KeysFile file;
  file.fd.reset(::openat(dirFd, "authorized_keys",
                         O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!file.fd) return Fail(Error::FromErrno(errno, "open"));
  RETURN_IF_ERROR(statFd(file.fd.get(), file.st));
  if (!S_ISREG(file.st.st_mode)) return Fail("not a regular file");
  if (file.st.st_nlink > 1) return Fail("file has more than one link");
  if (holdsExactly(file.fd.get(), file.st.st_size, content)) return file;
  if (::ftruncate(file.fd.get(), 0) < 0) return Fail(Error::FromErrno(errno, "truncate"));
  RETURN_IF_ERROR(files::WriteAll(file.fd.get(), content, {}));
  return file;
}

// The key types sshd can trust as a user CA. Certificates ("-cert-v01") are not CA keys.
constexpr std::string_view kCAKeyTypes[] = {
    "ssh-ed25519",
    "ssh-rsa",
    "ecdsa-sha2-nistp256",
    "ecdsa-sha2-nistp384",
    "ecdsa-sha2-nistp521",
    "sk-ssh-ed25519@openssh.com",
    "sk-ecdsa-sha2-nistp256@openssh.com",
};

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The next blank-separated field of `rest`, which then holds what follows its blanks.
std::string_view takeField(std::string_view& rest) {
  std::size_t end = 0;
  while (end < rest.size() && !isBlank(rest[end])) ++end;
  std::string_view field = rest.substr(0, end);
  while (end < rest.size() && isBlank(rest[end])) ++end;
  rest.remove_prefix(end);
  return field;
}

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 in its one canonical form, the only one sshd reads: whole groups of four,
// "=" only as the padding of the last group, and the bits under the padding zero.
std::optional<std::string> decodeBase64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t at = 0; at < text.size(); at += 4) {
    const bool last = at + 4 == text.size();
    std::uint32_t group = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const bool pad = last && i >= 4 - padding;
      const int value = pad ? 0 : base64Value(text[at + i]);
      if (value < 0) return std::nullopt;
      group = group << 6 | static_cast<std::uint32_t>(value);
    }
    const std::size_t bytes = last ? 3 - padding : 3;
    if (bytes < 3 && (group & ((1u << (8 * (3 - bytes))) - 1)) != 0) return std::nullopt;
    for (std::size_t i = 0; i < bytes; ++i) out += static_cast<char>(group >> (16 - 8 * i) & 0xFF);
  }
  return out;
}

// The first field of a key in SSH wire form: a 32-bit big-endian length and that many bytes,
// the key type. Nothing when the blob is too short to hold it.
std::optional<std::string_view> wireKeyType(std::string_view blob) {
  if (blob.size() < 4) return std::nullopt;
  std::uint32_t length = 0;
  for (std::size_t i = 0; i < 4; ++i) length = length << 8 | static_cast<unsigned char>(blob[i]);
  if (length > blob.size() - 4) return std::nullopt;
  return blob.substr(4, length);
}

bool printable(std::string_view text) {
  for (std::string_view rest = text; !rest.empty();) {
    strings::Rune r = strings::DecodeRune(rest);
    if (r.value == strings::kReplacementChar && r.size == 1) return false;  // invalid UTF-8
    if (!strings::IsPrintable(r.value)) return false;
    rest.remove_prefix(r.size);
  }
  return true;
}

// Why `key` is not one trusted-keys line, or nothing when it is.
std::optional<std::string> caKeyFault(std::string_view key) {
  if (key.find_first_of("\r\n") != std::string_view::npos) return "more than one line";
  std::string_view rest = key;
  const std::string_view type = takeField(rest);
  if (std::ranges::find(kCAKeyTypes, type) == std::end(kCAKeyTypes)) {
    return "unknown key type " + strings::Quote(strings::Clip(type));
  }
  const std::string_view data = takeField(rest);
  if (data.empty()) return "no key data";
  const std::optional<std::string> blob = decodeBase64(data);
  if (!blob) return "key data is not base64";
  const std::optional<std::string_view> blobType = wireKeyType(*blob);
  if (!blobType) return "key data names no key type";
  if (*blobType != type) {
    return "key data is for " + strings::Quote(strings::Clip(*blobType)) + ", not " + str(type);
  }
  if (!printable(rest)) return "comment has a character that is not printable";
  return std::nullopt;
}

}  // namespace

Status checkUserCAKey(std::string_view key) {
  if (std::optional<std::string> fault = caKeyFault(key)) {
    return Fail(Error("user ca key invalid: " + *fault, Errc::Decode));
  }
  return {};
}

std::string trustLine(std::string_view caKeyFile) { return "TrustedUserCAKeys " + str(caKeyFile); }

std::string trustBlock(std::string_view caKeyFile) {
  return blockHead(caKeyFile) +
         "    AuthorizedKeysFile none\n    PasswordAuthentication no\n"
         "    ChallengeResponseAuthentication no\n";
}

std::pair<TrustChange, Status> EnsureCA(const Context& ctx, std::string_view publicKey) {
  return ensureCA(ctx, publicKey, HostPaths::Real());
}

std::pair<TrustChange, Status> ensureCA(const Context& ctx, std::string_view publicKey,
                                        const HostPaths& paths) {
  TrustChange change;
  std::string_view key = strings::TrimSpace(publicKey);
  if (key.empty()) return {change, Fail("user CA public key required")};
  // Checked before anything is read or written: a key that is not one valid line never
  // reaches the trusted-keys file, and the file already there stays in force.
  if (Status s = checkUserCAKey(key); !s) return {change, s};
  StatusOr<bool> keyChanged = writeCAKeyIfChanged(key, paths.caKeyFile);
  if (!keyChanged) return {change, Fail(keyChanged.error())};
  // sshd reads the trusted-keys file at every login, so a new key is in force once written.
  if (*keyChanged) change.InstalledKey = caKeyFingerprint(key);
  StatusOr<std::string> configWritten = ensureSSHDConfig(paths);
  if (!configWritten) return {change, Fail(configWritten.error())};
  change.UpdatedConfig = *configWritten;
  if (!*keyChanged && configWritten->empty()) return {change, {}};
  StatusOr<std::string> reloaded = reloadSSHD(ctx);
  if (!reloaded) return {change, Fail(reloaded.error())};
  change.ReloadedWith = *reloaded;
  return {change, {}};
}

std::string caKeyFingerprint(std::string_view key) {
  std::string_view rest = key;
  const std::string_view type = takeField(rest);
  const std::string blob = decodeBase64(takeField(rest)).value_or("");
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(blob.data(), blob.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    return str(type);
  }
  // Four base64 characters per three bytes, and the terminating NUL EVP_EncodeBlock adds.
  std::string encoded((length + 2) / 3 * 4 + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                      digest.data(), static_cast<int>(length));
  encoded.resize(static_cast<std::size_t>(written));
  while (encoded.ends_with('=')) encoded.pop_back();
  return str(type) + " SHA256:" + encoded;
}

StatusOr<bool> writeCAKeyIfChanged(std::string_view key, const std::string& keyFile) {
  StatusOr<std::string> current = files::ReadFile(keyFile, files::kMaxSmallFileBytes);
  if (!current && !current.error().is(Errc::NotExist)) {
    return FailWrap("read user CA key", current.error());
  }
  if (current && strings::TrimSpace(*current) == key) return false;
  if (Status s = files::ReplaceFile(keyFile, str(key) + "\n", 0644, files::Links::NoFollow); !s) {
    return FailWrap("write user CA key", s.error());
  }
  return true;
}

StatusOr<std::string> ensureSSHDConfig(const HostPaths& paths) {
  // A link to a directory counts; a path that cannot be examined does not.
  StatusOr<files::FileInfo> dropInDir = files::Stat(paths.dropInDir);
  if (!dropInDir || !dropInDir->isDir) return ensureMainConfig(paths);
  std::string block = trustBlock(paths.caKeyFile);
  StatusOr<std::string> current = files::ReadFile(paths.dropInFile, files::kMaxSmallFileBytes);
  if (current && *current == block) return std::string();
  if (Status s = files::ReplaceFile(paths.dropInFile, block, 0644, files::Links::NoFollow); !s) {
    return FailWrap("write sshd drop-in", s.error());
  }
  return paths.dropInFile;
}

StatusOr<std::string> reloadSSHD(const Context& ctx) {
  struct Attempt {
    const char* program;
    std::vector<std::string> argv;
  };
  const Attempt attempts[] = {
      {"systemctl", {"systemctl", "reload", "sshd"}},
      {"systemctl", {"systemctl", "reload", "ssh"}},
      {"service", {"service", "sshd", "reload"}},
      {"service", {"service", "ssh", "reload"}},
  };
  for (const Attempt& attempt : attempts) {
    if (!foundOnPath(attempt.program)) continue;
    StatusOr<int> status = process::Run(ctx, attempt.argv);
    if (!status && status.error().is(Errc::Canceled)) return Fail(status.error());
    if (status && *status == 0) {
      return attempt.argv[0] + " " + attempt.argv[1] + " " + attempt.argv[2];
    }
  }
  return Fail("unable to reload sshd");
}

Status writeAuthorizedKeys(std::string_view username, const std::vector<std::string>& keys,
                           const StatusOr<PasswdEntry>& owner) {
  if (!owner) return Fail(owner.error());
  if (owner->Home.empty()) return Fail("missing home dir for " + strings::Clip(username));

  std::string dir = files::JoinClean(owner->Home, ".ssh");
  ASSIGN_OR_RETURN(const files::UniqueFd dirFd, openSSHDir(owner->Home, dir));
  struct stat dirSt {};
  if (Status s = statFd(dirFd.get(), dirSt); !s) return FailWrap("chmod " + dir, s.error());
  if ((dirSt.st_mode & 07777) != 0700 && ::fchmod(dirFd.get(), 0700) < 0) {
    return FailWrap("chmod " + dir, Error::FromErrno(errno, "fchmod"));
  }
  if (Status s = chownFd(dirFd.get(), dirSt, *owner); !s) {
    return FailWrap("chown " + dir, s.error());
  }

  std::string content;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) content += '\n';
    content += keys[i];
  }
  content = str(strings::TrimSpace(content));
  if (!content.empty()) content += '\n';

  std::string file = files::JoinClean(dir, "authorized_keys");
  StatusOr<KeysFile> written = writeKeysFile(dirFd.get(), content);
  if (!written) return FailWrap("write " + file, written.error());
  if (Status s = chownFd(written->fd.get(), written->st, *owner); !s) {
    return FailWrap("chown " + file, s.error());
  }
  return {};
}

}  // namespace quillmere::accounts
