// Local users and groups: changes only through the system's account tools, reads straight
// from the passwd and group files.
#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <optional>

#include "accounts/internal.h"
#include "common/line_reader.h"
#include "common/process.h"
#include "common/strings.h"

namespace quillmere::accounts {
namespace {

// The first ":"-separated field: checked before a line is split, since a scan looks for the
// entry of one name.
std::string_view firstField(std::string_view line) { return line.substr(0, line.find(':')); }

// An optional sign, then decimal digits, within the signed 64-bit range.
StatusOr<std::int64_t> parseDecimal(std::string_view text) {
  // A leading "+" is stripped because std::from_chars rejects it, while a "-" stays in `number`
  // because from_chars reads it itself. `digits` exists only for the check that nothing but digits
  // follows the sign.
  std::string_view number = text;
  if (!number.empty() && number.front() == '+') number.remove_prefix(1);
  std::string_view digits = number;
  // Equal data pointers mean no "+" was removed, so "-5" passes, while "+-5" keeps its "-" among
  // the digits and is refused below.
  if (!digits.empty() && digits.front() == '-' && number.data() == text.data()) {
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return Fail("invalid number " + strings::Quote(text));
  }
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // The text is known to be digits by now, so a failure here means the value does not fit in 64
  // bits.
  if (ec != std::errc() || end != number.data() + number.size()) {
    return Fail("number " + strings::Quote(text) + " out of range");
  }
  return value;
}

// The C0 controls, DEL and the C1 controls, compared as code points rather than bytes.
bool isControl(char32_t c) { return c < 0x20 || c == 0x7f || (c >= 0x80 && c <= 0x9f); }

// The characters of the portable login names: what every account database and tool accepts
// alike, and what no reader mistakes for another character.
bool portableInName(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-';
}

// What `id` takes for a user ID rather than a name: digits, optionally after a "+".
bool readsAsUserID(std::string_view name) {
  // Only one "+" is dropped: "+1000" reads as an ID, a lone "+" leaves nothing and does not.
  if (name.starts_with('+')) name.remove_prefix(1);
  return !name.empty() && name.find_first_not_of("0123456789") == std::string_view::npos;
}

Status checkNames(std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    RETURN_IF_ERROR(checkName(name));
  }
  return {};
}

// Every tool call passes through here, so an unchecked name never reaches a tool.
StatusOr<int> runTool(const std::vector<std::string>& argv,
                      std::initializer_list<std::string_view> names) {
  RETURN_IF_ERROR(checkNames(names));
  return process::Run(argv);
}

// A tool that must succeed: a failure is "<context>: <cause>", the cause being the start
// error or "exit status N". A refused name is reported as it is.
Status runToolChecked(const std::vector<std::string>& argv,
                      std::initializer_list<std::string_view> names, std::string_view context) {
  RETURN_IF_ERROR(checkNames(names));
  if (Status s = process::RunChecked(argv); !s) return FailWrap(context, s.error());
  return {};
}

std::string str(std::string_view s) { return std::string(s); }

}  // namespace

bool skippedLine(std::string_view line) { return line.empty() || line.front() == '#'; }

// Gives between one and maxFields fields; the last takes the rest of the line, colons included.
// With a limit of 3, "a:b:c:d" gives "a", "b" and "c:d". The fields are views into `line`, so they
// must not outlive its buffer.
std::vector<std::string_view> splitFields(std::string_view line, std::size_t maxFields) {
  std::vector<std::string_view> fields;
  fields.reserve(maxFields);
  while (fields.size() + 1 < maxFields) {
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) break;
    fields.push_back(line.substr(0, colon));
    line.remove_prefix(colon + 1);
  }
  fields.push_back(line);
  return fields;
}

// The layout below the root directory itself.
HostPaths HostPaths::Real() { return Under(""); }

// The root is put in front as it stands, so it should not end in "/": "/tmp/x" gives
// "/tmp/x/etc/passwd".
HostPaths HostPaths::Under(std::string_view root) {
  std::string r(root);
  return HostPaths{.passwd = r + "/etc/passwd",
                   .group = r + "/etc/group",
                   .shadow = r + "/etc/shadow",
                   .loginDefs = r + "/etc/login.defs",
                   .caKeyFile = r + "/etc/ssh/quillmere_user_ca.pub",
                   .dropInDir = r + "/etc/ssh/sshd_config.d",
                   .dropInFile = r + "/etc/ssh/sshd_config.d/quillmere.conf",
                   .sshdConfig = r + "/etc/ssh/sshd_config"};
}

// Each refusal carries a RefusedAccount payload. syncWith looks for it when a revocation fails: a
// refused account is dropped from the state, while other failures are kept for another try.
Status checkName(std::string_view name) {
  auto invalid = [&](std::string_view why) {
    return Fail(Error::WithPayload(
        "invalid account name " + strings::Quote(strings::Clip(name)) + ": " + str(why),
        RefusedAccount{}));
  };
  // Must come first, since front() below needs a non-empty name.
  if (name.empty()) return invalid("empty");
  if (name == "." || name == "..") return invalid("not a name");
  // A tool would take such a name for an option.
  if (name.front() == '-') return invalid("begins with \"-\"");
  // `id -u 1001` could answer for the account with that ID instead of one with that name.
  if (readsAsUserID(name)) return invalid("reads as a user ID");
  for (std::string_view rest = name; !rest.empty();) {
    strings::Rune r = strings::DecodeRune(rest);
    rest.remove_prefix(r.size);
    // "/" would change a path built from the name, ":" separates the fields of passwd and group,
    // and "," separates names in the group lists that usermod takes. All three are ASCII, so the
    // cast to char below loses nothing.
    if (r.value == '/' || r.value == ':' || r.value == ',') {
      return invalid("contains " + strings::Quote(std::string(1, static_cast<char>(r.value))));
    }
    if (strings::IsSpace(r.value)) return invalid("contains white space");
    if (isControl(r.value)) return invalid("contains a control character");
  }
  return {};
}

Status checkPortableName(std::string_view name) {
  if (Status s = checkName(name); !s) return s;
  if (name.size() <= kMaxPortableNameBytes && std::ranges::all_of(name, portableInName)) return {};
  return Fail(Error::WithPayload("refusing to manage account: name " +
                                     strings::Quote(strings::Clip(name)) +
                                     " is not a portable login name",
                                 RefusedAccount{}));
}

StatusOr<bool> userExists(std::string_view username) {
  ASSIGN_OR_RETURN(const int status, runTool({"id", "-u", str(username)}, {username}));
  return status == 0;
}

// useradd fails when a group given to -G does not exist, so ensureGroup has to run before this, as
// syncWith does. -U also creates a group with the user's own name.
Status createUser(std::string_view username, const config::AccountPolicy& policy) {
  std::vector<std::string> argv{"useradd", "-U", "-G", kManagedGroup};
  // One of the two is always passed, so the system's default for creating homes does not decide.
  argv.push_back(policy.CreateHome ? "-m" : "-M");
  if (!policy.DefaultShell.empty()) {
    argv.push_back("-s");
    argv.push_back(policy.DefaultShell);
  }
  argv.push_back(str(username));
  return runToolChecked(argv, {username}, "useradd " + strings::Clip(username));
}

namespace {

// Unknown facts count as not locked, so the callers run the tool rather than assume.
bool lockInPlace(const std::optional<AccountFacts>& known) {
  return known && known->passwordLocked;
}
// An empty DefaultShell asks for nothing, so the shell is in place even when the facts are
// unknown.
bool shellInPlace(const std::optional<AccountFacts>& known, const config::AccountPolicy& policy) {
  return policy.DefaultShell.empty() || (known && known->shell == policy.DefaultShell);
}

}  // namespace

// Has to hold exactly when enforceCertificateOnly would run no tool. ensureAccount relies on it to
// decide whether to mark the account as touched; a step added there but not here would leave stale
// facts in use for later steps.
bool certificateOnlyInPlace(const std::optional<AccountFacts>& known,
                            const config::AccountPolicy& policy) {
  return known && lockInPlace(known) && shellInPlace(known, policy) && known->expiry.empty();
}

// The counterpart for disableAccount, with the same need to match it. The shell plays no part, as
// revoking does not change it.
bool disabledInPlace(const std::optional<AccountFacts>& known) {
  return known && lockInPlace(known) && known->expiry == "0";
}

// Runs only the tools whose setting differs from `known`. The first failure ends it and earlier
// changes stay; they are skipped next time if the facts then show them in place.
Status enforceCertificateOnly(std::string_view username, const config::AccountPolicy& policy,
                              const std::optional<AccountFacts>& known) {
  std::string name = str(username);
  std::string cited = strings::Clip(username);
  if (!lockInPlace(known)) {
    Status s = runToolChecked({"usermod", "-L", name}, {username}, "lock account " + cited);
    if (!s) return s;
  }
  if (!shellInPlace(known, policy)) {
    Status s = runToolChecked({"usermod", "-s", policy.DefaultShell, name}, {username},
                              "set shell " + cited);
    if (!s) return s;
  }
  // Without facts the expiry is cleared anyway. An account disabled earlier has expiry "0", and
  // passing -1 removes it so that the user can log in again.
  if (known && known->expiry.empty()) return {};
  return runToolChecked({"chage", "-E", "-1", name}, {username}, "clear expiry " + cited);
}

// Locking only blocks the password, and a login by key or certificate can still succeed. The
// expiry date is what closes the account as a whole, so both are needed.
Status disableAccount(std::string_view username, const std::optional<AccountFacts>& known) {
  std::string name = str(username);
  std::string cited = strings::Clip(username);
  if (!lockInPlace(known)) {
    Status s = runToolChecked({"usermod", "-L", name}, {username}, "lock account " + cited);
    if (!s) return s;
  }
  // Compared as text: an account with any other date, even one already past, is still set to 0.
  if (known && known->expiry == "0") return {};
  return runToolChecked({"chage", "-E", "0", name}, {username}, "expire account " + cited);
}

StatusOr<bool> groupExists(std::string_view name, const std::string& groupFile) {
  StatusOr<files::LineReader> reader =
      files::LineReader::Open(groupFile, files::kMaxGrowingFileBytes);
  if (!reader) return FailWrap("open group file", reader.error());
  for (;;) {
    StatusOr<std::optional<std::string_view>> next = reader->nextWholeLine(kMaxGroupLineBytes);
    if (!next) return FailWrap("scan group file", next.error());
    const std::optional<std::string_view>& line = *next;
    if (!line) return false;
    if (skippedLine(*line)) continue;
    if (firstField(*line) == name) return true;
  }
}

Status ensureGroup(std::string_view name, const StatusOr<bool>& exists) {
  // The lookup is done by the caller and its failure is passed on here before any tool runs.
  if (!exists) return Fail(exists.error());
  if (*exists) return {};
  return runToolChecked({"groupadd", str(name)}, {name}, "groupadd " + strings::Clip(name));
}

Status ensureGroupMembership(std::string_view username, std::string_view group) {
  // -a matters: without it, -G would replace the user's other supplementary groups instead of
  // adding one.
  return runToolChecked({"usermod", "-a", "-G", str(group), str(username)}, {username, group},
                        "usermod add " + strings::Clip(username) + " to " + strings::Clip(group));
}

StatusOr<PasswdEntry> passwdEntryOf(std::string_view username,
                                    const std::vector<std::string_view>& fields) {
  StatusOr<std::int64_t> uid = parseDecimal(fields[2]);
  if (!uid) return FailWrap("parse uid for " + strings::Clip(username), uid.error());
  StatusOr<std::int64_t> gid = parseDecimal(fields[3]);
  if (!gid) return FailWrap("parse gid for " + strings::Clip(username), gid.error());
  return PasswdEntry{.UID = *uid, .GID = *gid, .Home = str(fields[5])};
}

StatusOr<PasswdEntry> lookupUser(std::string_view username, const std::string& passwdFile) {
  StatusOr<files::LineReader> reader =
      files::LineReader::Open(passwdFile, files::kMaxGrowingFileBytes);
  if (!reader) return FailWrap("open passwd", reader.error());
  for (;;) {
    StatusOr<std::optional<std::string_view>> next = reader->nextWholeLine(kMaxLineBytes);
    if (!next) return FailWrap("scan passwd", next.error());
    const std::optional<std::string_view>& line = *next;
    if (!line) break;
    if (skippedLine(*line) || firstField(*line) != username) continue;
    std::vector<std::string_view> fields = splitFields(*line, 7);
    if (fields.size() < 7) continue;
    return passwdEntryOf(username, fields);
  }
  return Fail(userNotFound(username));
}

Error userNotFound(std::string_view username) {
  return Error("user " + strings::Clip(username) + " not found", Errc::NotExist);
}

UidRange readUidRange(const std::string& loginDefsFile) {
  UidRange range;
  StatusOr<files::LineReader> reader =
      files::LineReader::Open(loginDefsFile, files::kMaxGrowingFileBytes);
  if (!reader) return range;
  std::optional<std::int64_t> uidMin;
  std::optional<std::int64_t> uidMax;
  for (;;) {
    StatusOr<std::optional<std::string_view>> next = reader->nextWholeLine(kMaxLineBytes);
    if (!next) break;
    const std::optional<std::string_view>& line = *next;
    if (!line) break;
    std::vector<std::string_view> words = strings::Fields(*line);
    if (words.size() < 2) continue;
    std::optional<std::int64_t>* setting = words[0] == "UID_MIN"   ? &uidMin
                                           : words[0] == "UID_MAX" ? &uidMax
                                                                   : nullptr;
    if (setting == nullptr) continue;
    // The tools read the file top to bottom, so the last setting wins.
    StatusOr<std::int64_t> value = parseDecimal(words[1]);
    *setting = value && *value >= 0 ? std::optional(*value) : std::nullopt;
  }
  return UidRange{.min = uidMin.value_or(kDefaultUidMin), .max = uidMax.value_or(kDefaultUidMax)};
}

Status refuseUnmanagedAccount(std::string_view username, const StatusOr<PasswdEntry>& entry,
                              const UidRange& range) {
  if (!entry) {
    if (entry.error().kind() == Errc::NotExist) return {};
    return Fail(entry.error());
  }
  const std::int64_t uid = entry->UID;
  if (uid != 0 && uid >= range.min && uid <= range.max) return {};
  const std::string name = strings::Clip(username);
  const std::string id = "user ID " + std::to_string(uid);
  std::string text;
  if (uid == 0) {
    text = "refusing to manage system account " + name + " (user ID 0)";
  } else if (uid < range.min) {
    text = "refusing to manage system account " + name + " (" + id + " is below UID_MIN " +
           std::to_string(range.min) + ")";
  } else {
    text = "refusing to manage account " + name + " (" + id + " is above UID_MAX " +
           std::to_string(range.max) + ")";
  }
  return Fail(Error::WithPayload(std::move(text), RefusedAccount{}));
}

}  // namespace quillmere::accounts
