/*
 * Checks how a host's sshd is made to accept a user CA, how it is reloaded, and how an account's
 * authorized_keys file is written, using real files under a FakeHost and a log of the commands it
 * was asked to run. ensureCA is followed from the key text through the key file and the sshd
 * configuration to the reload, and both its change record and its status are compared with what is
 * on disk. The bad keys are kept in one list, so the plain check and the whole of ensureCA must
 * refuse them with the same words. The authorized_keys tests share a fixture with one account and
 * look at content, mode, owner and links. Many tests set up files first, clear the call log, and
 * only then make the call under test, so the order of those lines matters.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "accounts/internal.h"
#include "fake_host.h"

namespace quillmere::accounts {
namespace {

using test::FakeHost;
using test::modeOf;
using test::readText;
using test::testUid;
using test::writeText;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Stands in the trimmed one-line form that ensureCA writes, so tests compare the key file with
// this text plus one newline. The comment at its end is not part of kKeyFingerprint, which has the
// type and the hash alone.
constexpr const char* kKey =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIEThHVrv2iqLOlJCrv4EplSbX6Hjn76vbF/ehE2KAB/U test-ca";
// The blob of kKey, and one of an RSA key.
constexpr const char* kEd25519Blob =
    "AAAAC3NzaC1lZDI1NTE5AAAAIEThHVrv2iqLOlJCrv4EplSbX6Hjn76vbF/ehE2KAB/U";
// A second valid key, of another type, for tests where the key changes and the configuration does
// not. The case "bits under the padding" looks for the "SQ==" in it: with a key that lacks those
// characters, find gives npos and replace throws std::out_of_range.
constexpr const char* kRsaKey =
    "ssh-rsa "
    "AAAAB3NzaC1yc2EAAAADAQABAAAAgQDVdyigY7FQ+QqCAHXInxclXIiTl1iCI8LNbAF+bIP/g7hl7C/"
    "vfE+iAyqMPyYnQvp"
    "HxYU0jAeoMR6VR5qazN/"
    "UAfdpPwYOt1yhvGlf2kCLBG7+n7L6bg5qg3NKmrLDnMWheXSh9nkvLST2GXjvEqCuCvczpndoUbp"
    "9KbK7YGBDSQ== ca-rsa";

// ssh-keygen -l of kKey and kRsaKey.
constexpr const char* kKeyFingerprint =
    "ssh-ed25519 SHA256:OrIvqiI7eA1wu6TUYp/3j6VpLBgQJYAY0jQ5kvUQaQ4";
constexpr const char* kRsaKeyFingerprint =
    "ssh-rsa SHA256:3L4z8pmtgGPNFbzeq4Vh7ajkJoQJ/ZSH39sk8jai7F8";

// ensureCA's status; what it changed is checked where that is the point.
Status ensure(std::string_view key, const HostPaths& paths) {
  // The change record is dropped here, so tests that care about the fingerprint, the configuration
  // path or the reload command call ensureCA themselves.
  return ensureCA(Context::Background(), key, paths).second;
}

// Uses lstat, so for a symbolic link the facts are those of the link and not of its target. When
// the call fails the test is marked failed but goes on with a zeroed struct, whose owner, times
// and inode number are all 0.
struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// The text is compared whole because its order carries the meaning: in sshd_config the lines after
// a Match apply only to the connections it matches, up to the next Match or the end of the file. A
// trust line ahead of the Match would hold for every login.
TEST(TrustBlock, TrustsTheCAInsideTheGroupBlockOnly) {
  EXPECT_EQ(trustBlock("/etc/ssh/quillmere_user_ca.pub"),
            "Match Group quillmere\n"
            "    TrustedUserCAKeys /etc/ssh/quillmere_user_ca.pub\n"
            "    AuthorizedKeysFile none\n"
            "    PasswordAuthentication no\n"
            "    ChallengeResponseAuthentication no\n");
  // The single line comes without indent and without a newline. The tests below that build older
  // or commented forms from it add both themselves.
  EXPECT_EQ(trustLine("/etc/ssh/quillmere_user_ca.pub"),
            "TrustedUserCAKeys /etc/ssh/quillmere_user_ca.pub");
}

// Seven key types pass. The nistp384 entry has no comment, which shows that a comment is optional.
// The last two entries repeat the ed25519 key: one has a comment with a non-ASCII letter, the
// other has tabs and several blanks between the fields.
TEST(CheckUserCAKey, AcceptsOneKeyLineOfEachKnownType) {
  const std::string good[] = {
      kKey,
      kRsaKey,
      "ecdsa-sha2-nistp256 "
      "AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBH1BP6Y/v4aCZWo/WLkpV8MKUEhCU1gmTU4Gdjww"
      "JXRkTQzKC27bmbzquf5a74Wy/UG9PrptmsGsCon/8vmGfWk= ca-256",
      "ecdsa-sha2-nistp384 "
      "AAAAE2VjZHNhLXNoYTItbmlzdHAzODQAAAAIbmlzdHAzODQAAABhBCcMK1TkzkI1Vd6qii8DNuPb8vY6Vs1ogpWxE2mY"
      "rdZI9D73DC/QwA1w+dGBkcWBaXt7/vwFpt0ApD3tBrN9IgerDUFCgNVYg1zA8/"
      "1Ks7F9zveM2xhj+ch3TYz1fH+saA==",
      "ecdsa-sha2-nistp521 "
      "AAAAE2VjZHNhLXNoYTItbmlzdHA1MjEAAAAIbmlzdHA1MjEAAACFBAAi1uX/zXTFDSEXQfmdkWF6DCMqogPALLZqitLh"
      "RA3j4tL9fTRP3EGCPXm+"
      "yaFdh7226bmfxSj48PY372C7LOH2nwCiFjY45XtnwAk8dzyW9wh6Df8dg0OpYLl5GkdnujsaV"
      "k6upgGnuBIQY9U3Ymh+N2KrgjYmJkxkjU4PyFcR/K2JWw== ca-521",
      "sk-ssh-ed25519@openssh.com "
      "AAAAGnNrLXNzaC1lZDI1NTE5QG9wZW5zc2guY29tAAAAIAABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4fAAAA"
      "BHNzaDo= sk-ca",
      "sk-ecdsa-sha2-nistp256@openssh.com "
      "AAAAInNrLWVjZHNhLXNoYTItbmlzdHAyNTZAb3BlbnNzaC5jb20AAAAIbmlzdHAyNTYAAABBBAABAgMEBQYHCAkKCwwN"
      "Dg8QERITFBUWFxgZGhscHR4fICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8AAAAEc3NoOg== sk-ca",
      // Comments may hold blanks and any visible character; sshd's own separators are blanks.
      std::string("ssh-ed25519 ") + kEd25519Blob + " the CA of Büro 7 <ops@example.com>",
      std::string("ssh-ed25519\t ") + kEd25519Blob + "  \tca",
  };
  for (const std::string& key : good) {
    Status s = checkUserCAKey(key);
    EXPECT_TRUE(s) << key << ": " << s.error().text();
  }
}

// The reason is the part of the error after "user ca key invalid: ". Both tests that walk the list
// add that prefix and compare the full text, so a case cannot pass by being refused for another
// reason.
struct BadKeyCase {
  const char* name;
  std::string key;
  std::string reason;
};

// Texts with a NUL inside are built with an explicit length, such as 14 for the 11 letters of the
// type, the NUL, an "x" and a blank. Without the length std::string would stop at the NUL and the
// case would test a shorter, different key.
std::vector<BadKeyCase> badKeys() {
  // A std::string, since the cases join it to string literals with +, which two character pointers
  // do not support.
  const std::string blob = kEd25519Blob;
  return {
      {"directives on a second line",
       std::string(kKey) + "\nMatch All\n    TrustedUserCAKeys /tmp/evil.pub\n",
       "more than one line"},
      {"carriage return", std::string(kKey) + "\rPermitRootLogin yes", "more than one line"},
      {"second key", std::string(kKey) + "\n" + kRsaKey, "more than one line"},
      {"PEM certificate",
       "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIUQ\n-----END CERTIFICATE-----",
       "more than one line"},
      {"PEM header alone", "-----BEGIN PUBLIC KEY-----", "unknown key type \"-----BEGIN\""},
      {"options prefix", "cert-authority,principals=\"root\" " + std::string(kKey),
       "unknown key type \"cert-authority,principals=\\\"root\\\"\""},
      {"command option", "command=\"/bin/sh\" " + std::string(kKey),
       "unknown key type \"command=\\\"/bin/sh\\\"\""},
      {"certificate type", "ssh-ed25519-cert-v01@openssh.com " + blob,
       "unknown key type \"ssh-ed25519-cert-v01@openssh.com\""},
      {"unsupported type", "ssh-dss " + blob, "unknown key type \"ssh-dss\""},
      {"type in other case", "SSH-ED25519 " + blob, "unknown key type \"SSH-ED25519\""},
      {"NUL in the type", std::string("ssh-ed25519\0x ", 14) + blob,
       "unknown key type \"ssh-ed25519\\x00x\""},
      {"no-break space as separator", "ssh-ed25519\u00a0" + blob,
       "unknown key type \"ssh-ed25519\\u00a0" + blob + "\""},
      {"type alone", "ssh-ed25519", "no key data"},
      {"wrong type in blob", "ssh-rsa " + blob, "key data is for \"ssh-ed25519\", not ssh-rsa"},
      {"bad base64 character", "ssh-ed25519 AAAA*AAA", "key data is not base64"},
      {"unpadded base64", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGZha2Uga2V5IGZvciB0ZXN0cw",
       "key data is not base64"},
      {"padding inside", "ssh-ed25519 AA==AAAA", "key data is not base64"},
      {"bits under the padding",
       std::string(kRsaKey).replace(std::string(kRsaKey).find("SQ=="), 4, "SR=="),
       "key data is not base64"},
      {"NUL in the base64", std::string("ssh-ed25519 AAAA\0AAA", 20), "key data is not base64"},
      {"blob too short", "ssh-ed25519 AAAA", "key data names no key type"},
      {"type length beyond the blob", "ssh-ed25519 AAAAQXNzaA==", "key data names no key type"},
      {"NUL in the comment", std::string(kKey) + std::string(" ca\0evil", 8),
       "comment has a character that is not printable"},
      {"escape sequence in the comment", std::string(kKey) + "\x1b[2J",
       "comment has a character that is not printable"},
      {"C1 control in the comment", std::string(kKey) + "\u009b",
       "comment has a character that is not printable"},
      {"invalid UTF-8 in the comment", std::string(kKey) + "\xff",
       "comment has a character that is not printable"},
      {"line separator in the comment", std::string(kKey) + "\u2028x",
       "comment has a character that is not printable"},
      {"tab inside the comment", std::string(kKey) + "\tmore",
       "comment has a character that is not printable"},
      {"surrounding blank", " " + std::string(kKey), "unknown key type \"\""},
  };
}

// Calls the check directly, with no trimming before it. This is the one place where the case with
// a leading blank counts: the text before the first blank is empty, so the error cites the type as
// "".
TEST(CheckUserCAKey, RefusesAnythingButOneKeyLine) {
  for (const BadKeyCase& c : badKeys()) {
    Status s = checkUserCAKey(c.key);
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().text(), "user ca key invalid: " + c.reason) << c.name;
  }
}

TEST(CheckUserCAKey, CitesAnOutsideTypeClipped) {
  // The cited type is cut to its first 256 bytes: of 1000 letters 256 stay, and the message gives
  // the other 1000 - 256 = 744 as cut. Text of such a size from outside therefore cannot fill a
  // log line.
  Status s = checkUserCAKey(std::string(1000, 'x') + " " + kEd25519Blob);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "user ca key invalid: unknown key type \"" + std::string(256, 'x') +
                                  "... (744 bytes cut)\"");
}

// A refusal has to come before the first write. The key file and the drop-in are read back after
// each bad key, so a case that damaged them is named in the failure and does not just show up at
// the end.
TEST(EnsureCA, InvalidKeyKeepsTheTrustedKeyAndDoesNotReload) {
  FakeHost host;
  const HostPaths& p = host.paths();
  // Installs a good key first, so that there is something to lose, and then the log is cleared.
  // The empty call log checked after the loop thus speaks of the bad keys alone and not of this
  // first reload.
  ASSERT_TRUE(ensure(kKey, p));
  host.clearCalls();
  for (const BadKeyCase& c : badKeys()) {
    // What the server sends is trimmed first, so only the check itself sees a blank there.
    if (c.key.front() == ' ') continue;
    // The added newline is trimmed off like the one at the end of a well-formed key, while a
    // newline between two lines stays and is refused.
    Status s = ensure(c.key + "\n", p);
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().text(), "user ca key invalid: " + c.reason) << c.name;
    EXPECT_EQ(readText(p.caKeyFile), std::string(kKey) + "\n") << c.name;
    EXPECT_EQ(readText(p.dropInFile), trustBlock(p.caKeyFile)) << c.name;
  }
  EXPECT_THAT(host.calls(), IsEmpty());

  // Nor is anything created on a host without a key yet.
  FakeHost fresh;
  // Here the first line is a valid key, so accepting it and ignoring the rest would create both
  // files. Neither may exist afterwards.
  Status s = ensure(std::string(kKey) + "\nPermitRootLogin yes\n", fresh.paths());
  ASSERT_FALSE(s);
  EXPECT_FALSE(std::filesystem::exists(fresh.paths().caKeyFile));
  EXPECT_FALSE(std::filesystem::exists(fresh.paths().dropInFile));
  EXPECT_THAT(fresh.calls(), IsEmpty());
}

TEST(EnsureCA, DropInFirstRunWritesAndReloadsOnceThenNothing) {
  FakeHost host;
  const HostPaths& p = host.paths();
  // The key is wrapped in a newline and blanks in front and a blank with CRLF behind. The file
  // below must hold the bare key and one newline, so trimming comes before both the check and the
  // write.
  auto [change, status] = ensureCA(Context::Background(), std::string("\n  ") + kKey + " \r\n", p);
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(change.InstalledKey, kKeyFingerprint);
  EXPECT_EQ(change.UpdatedConfig, p.dropInFile);
  EXPECT_EQ(change.ReloadedWith, "systemctl reload sshd");
  EXPECT_EQ(readText(p.caKeyFile), std::string(kKey) + "\n");
  EXPECT_EQ(modeOf(p.caKeyFile), 0644u);
  EXPECT_EQ(readText(p.dropInFile), trustBlock(p.caKeyFile));
  EXPECT_EQ(modeOf(p.dropInFile), 0644u);
  // With a drop-in directory on the host the main configuration is not needed: it is neither
  // created nor changed.
  EXPECT_FALSE(std::filesystem::exists(p.sshdConfig));
  EXPECT_THAT(host.calls(), ElementsAre("systemctl reload sshd"));

  host.clearCalls();
  // A file put in the place of another has its own inode number. Equal numbers after the second
  // run show that the files were not replaced by new ones with the same bytes, which comparing the
  // text alone would miss.
  ino_t keyInode = statOf(p.caKeyFile).st_ino;
  ino_t dropInInode = statOf(p.dropInFile).st_ino;
  auto [again, againStatus] = ensureCA(Context::Background(), kKey, p);
  ASSERT_TRUE(againStatus) << againStatus.error().text();
  EXPECT_EQ(again.InstalledKey, "");
  EXPECT_EQ(again.UpdatedConfig, "");
  EXPECT_EQ(again.ReloadedWith, "");
  EXPECT_THAT(host.calls(), IsEmpty());
  EXPECT_EQ(statOf(p.caKeyFile).st_ino, keyInode);
  EXPECT_EQ(statOf(p.dropInFile).st_ino, dropInInode);
}

TEST(EnsureCA, KeyDifferingOnlyInSurroundingBlanksIsUnchanged) {
  FakeHost host;
  const HostPaths& p = host.paths();
  // The drop-in is already right, so a rewrite or a reload in this test could only come from the
  // comparison of the key.
  writeText(p.dropInFile, trustBlock(p.caKeyFile));
  // Both forms trim to the same key. The second keeps its two leading blanks and its extra newline
  // on disk, since an equal key is left alone and not tidied up; otherwise sshd would be reloaded
  // for no change in meaning.
  for (std::string onDisk : {std::string(kKey), "  " + std::string(kKey) + "\n\n"}) {
    writeText(p.caKeyFile, onDisk);
    ASSERT_TRUE(ensure(std::string(kKey) + "\n", p));
    EXPECT_EQ(readText(p.caKeyFile), onDisk);
    EXPECT_THAT(host.calls(), IsEmpty());
  }
}

TEST(EnsureCA, ChangedKeyOrBlockIsRewrittenKeepingTheMode) {
  FakeHost host;
  const HostPaths& p = host.paths();
  // The old content would not pass the key check, as "OLD" is not valid base64. That does not
  // matter: the text on disk is only compared with the new key, never checked, so a damaged file
  // can still be replaced.
  writeText(p.caKeyFile, "ssh-ed25519 OLD old-ca\n");
  ::chmod(p.caKeyFile.c_str(), 0640);
  // The form earlier versions wrote, with the trust line ahead of the block.
  writeText(p.dropInFile, trustLine(p.caKeyFile) + "\nMatch Group quillmere\n");
  ASSERT_TRUE(ensure(kKey, p));
  EXPECT_EQ(readText(p.caKeyFile), std::string(kKey) + "\n");
  // A new key file gets 0644, as the first-run test shows. The 0640 set above must survive the
  // replacement, so the mode is taken over from the file that was there.
  EXPECT_EQ(modeOf(p.caKeyFile), 0640u);
  // Only the key changes next: sshd is reloaded, the configuration is not reported.
  host.clearCalls();
  auto [change, status] = ensureCA(Context::Background(), kRsaKey, p);
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(change.InstalledKey, kRsaKeyFingerprint);
  EXPECT_EQ(change.UpdatedConfig, "");
  EXPECT_EQ(change.ReloadedWith, "systemctl reload sshd");
  // This one check covers both runs: the first must have replaced the old form with the block, and
  // the second must have left that block alone, as its empty UpdatedConfig says.
  EXPECT_EQ(readText(p.dropInFile), trustBlock(p.caKeyFile));
  EXPECT_THAT(host.calls(), ElementsAre("systemctl reload sshd"));
}

TEST(EnsureCA, EmptyKeyWritesNothing) {
  FakeHost host;
  // Blanks alone trim to nothing. That gives an error of its own, without the "user ca key
  // invalid" prefix, and it comes before anything is written.
  Status s = ensure(" \n\t", host.paths());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "user CA public key required");
  EXPECT_FALSE(std::filesystem::exists(host.paths().caKeyFile));
  EXPECT_FALSE(std::filesystem::exists(host.paths().dropInFile));
  EXPECT_THAT(host.calls(), IsEmpty());
}

TEST(EnsureCA, ConfigFailureKeepsTheNewKeyAndSkipsTheReload) {
  FakeHost host;
  const HostPaths& p = host.paths();
  std::filesystem::create_directories(p.dropInFile);  // cannot be replaced by a file
  // The order is key file, configuration, reload. A failure in the second step ends the run but
  // does not undo the first, so the caller gets a failed status and a change record with the new
  // fingerprint together.
  auto [change, s] = ensureCA(Context::Background(), kKey, p);
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().text(), StartsWith("write sshd drop-in: "));
  // sshd reads the key file at every login: the new key is in force and reported.
  EXPECT_EQ(change.InstalledKey, kKeyFingerprint);
  EXPECT_EQ(change.UpdatedConfig, "");
  EXPECT_EQ(readText(p.caKeyFile), std::string(kKey) + "\n");
  EXPECT_THAT(host.calls(), IsEmpty());

  // The next run finds the key unchanged, so nothing reloads until a write succeeds.
  std::filesystem::remove(p.dropInFile);
  // The key on disk already matches, so the reload logged below is due to the drop-in, which can
  // be written now that the directory is out of the way.
  ASSERT_TRUE(ensure(kKey, p));
  EXPECT_THAT(host.calls(), ElementsAre("systemctl reload sshd"));
}

TEST(EnsureCA, UnreadableKeyFile) {
  FakeHost host;
  // A directory in the place of the file cannot be read as a file even by root, whereas removing
  // read permission would not stop a test run as root.
  std::filesystem::create_directories(host.paths().caKeyFile);
  Status s = ensure(kKey, host.paths());
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().text(), StartsWith("read user CA key: "));
  EXPECT_FALSE(std::filesystem::exists(host.paths().dropInFile));
}

// One state of sshd_config before a run and the text it must have after it. Equal texts also mean
// that no update is reported and no reload runs, which the test derives from comparing the two.
struct MainConfigCase {
  const char* name;
  std::string before;
  std::string after;  // the same as before: left alone
};

TEST(EnsureCA, MainConfigWithoutDropInDirectory) {
  FakeHost host;
  const HostPaths& p = host.paths();
  // In the main configuration the block follows a marker, so a later run can find its own part
  // among the operator's lines. The drop-in holds the block without it.
  const std::string block = std::string(kMainConfigMarker) + trustBlock(p.caKeyFile);
  const std::string oldForm = std::string(kMainConfigMarker) + trustLine(p.caKeyFile) +
                              "\nMatch Group quillmere\n    AuthorizedKeysFile none\n"
                              "    PasswordAuthentication no\n"
                              "    ChallengeResponseAuthentication no\n";
  // A newline goes in front of the block only if the text does not end with one: "Port 22" and an
  // empty file get it, "Port 22\n" does not. A commented-out trust line counts as the operator's
  // decision, so nothing is appended. The old form is replaced where it stands and "# after" stays
  // behind it.
  const MainConfigCase cases[] = {
      {"final newline", "Port 22\n", "Port 22\n" + block},
      {"no final newline", "Port 22", "Port 22\n" + block},
      {"empty", "", "\n" + block},
      {"already done", "Port 22\n" + block, "Port 22\n" + block},
      {"commented trust line", "#" + trustLine(p.caKeyFile) + "\n",
       "#" + trustLine(p.caKeyFile) + "\n"},
      {"old form upgraded", "Port 22\n" + oldForm + "# after\n", "Port 22\n" + block + "# after\n"},
  };
  std::filesystem::remove_all(p.dropInDir);
  // With the key already in place, whether sshd is reloaded depends on the configuration alone.
  writeText(p.caKeyFile, std::string(kKey) + "\n");
  for (const MainConfigCase& c : cases) {
    writeText(p.sshdConfig, c.before);
    ::chmod(p.sshdConfig.c_str(), 0600);
    host.clearCalls();
    auto [change, status] = ensureCA(Context::Background(), kKey, p);
    ASSERT_TRUE(status) << c.name;
    EXPECT_EQ(change.UpdatedConfig, c.after == c.before ? "" : p.sshdConfig) << c.name;
    EXPECT_EQ(readText(p.sshdConfig), c.after) << c.name;
    // The operator's 0600 must be kept, whether the file was rewritten or left alone.
    EXPECT_EQ(modeOf(p.sshdConfig), 0600u) << c.name;
    if (c.after == c.before) {
      EXPECT_THAT(host.calls(), IsEmpty()) << c.name;
    } else {
      EXPECT_THAT(host.calls(), ElementsAre("systemctl reload sshd")) << c.name;
      // A second run finds its own block and leaves the file alone.
      host.clearCalls();
      auto [second, secondStatus] = ensureCA(Context::Background(), kKey, p);
      ASSERT_TRUE(secondStatus) << c.name;
      EXPECT_EQ(second.UpdatedConfig, "") << c.name;
      EXPECT_EQ(readText(p.sshdConfig), c.after) << c.name;
      EXPECT_THAT(host.calls(), IsEmpty()) << c.name;
    }
  }
}

TEST(EnsureCA, MissingMainConfig) {
  FakeHost host;
  std::filesystem::remove_all(host.paths().dropInDir);
  // A regular file with the directory's name does not count as a drop-in directory. The run turns
  // to the main configuration, which this host does not have either.
  writeText(host.paths().dropInDir, "not a directory\n");
  Status s = ensure(kKey, host.paths());
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().text(), StartsWith("read sshd config: "));
  // The error keeps its NotExist code under the added prefix, so callers can tell an absent file
  // from other read errors without looking at the text.
  EXPECT_TRUE(s.error().is(Errc::NotExist));
}

TEST(EnsureCA, SymlinkedDropInDirectoryCounts) {
  FakeHost host;
  const HostPaths& p = host.paths();
  // The real directory is moved aside and a link takes its name. Looking at the link itself would
  // find no directory and send the run to the main configuration, so the link has to be followed
  // here.
  std::filesystem::rename(p.dropInDir, host.root() + "/real.d");
  std::filesystem::create_directory_symlink(host.root() + "/real.d", p.dropInDir);
  ASSERT_TRUE(ensure(kKey, p));
  EXPECT_EQ(readText(host.root() + "/real.d/quillmere.conf"), trustBlock(p.caKeyFile));
  EXPECT_FALSE(std::filesystem::exists(p.sshdConfig));
}

// The key file and the drop-in are the agent's own: links planted there are replaced by
// regular files, and what they pointed at stays as it was.
TEST(EnsureCA, LinksAtTheKeyFileAndDropInAreReplacedNotWrittenThrough) {
  FakeHost host;
  const HostPaths& p = host.paths();
  const std::string outside = host.root() + "/outside";
  std::filesystem::create_directories(outside);
  writeText(outside + "/authorized", "ssh-rsa AAAA planted\n");
  // Two kinds of link are planted. Writing through this one would overwrite an existing file, and
  // writing through the dangling one on the next line would create missing.conf. Both outcomes are
  // ruled out below.
  std::filesystem::create_symlink(outside + "/authorized", p.caKeyFile);
  std::filesystem::create_symlink(outside + "/missing.conf", p.dropInFile);
  ASSERT_TRUE(ensure(kKey, p));
  EXPECT_FALSE(std::filesystem::is_symlink(p.caKeyFile));
  EXPECT_FALSE(std::filesystem::is_symlink(p.dropInFile));
  EXPECT_EQ(readText(p.caKeyFile), std::string(kKey) + "\n");
  EXPECT_EQ(readText(p.dropInFile), trustBlock(p.caKeyFile));
  EXPECT_EQ(readText(outside + "/authorized"), "ssh-rsa AAAA planted\n");
  EXPECT_FALSE(std::filesystem::exists(outside + "/missing.conf"));
  EXPECT_THAT(host.calls(), ElementsAre("systemctl reload sshd"));
}

// sshd's main configuration is the operator's: a link there is their choice and is kept.
TEST(EnsureCA, ALinkedMainConfigIsWrittenAtItsTarget) {
  FakeHost host;
  const HostPaths& p = host.paths();
  std::filesystem::remove_all(p.dropInDir);
  const std::string real = host.root() + "/sshd_config.real";
  writeText(real, "Port 22\n");
  std::filesystem::create_symlink(real, p.sshdConfig);
  ASSERT_TRUE(ensure(kKey, p));
  EXPECT_TRUE(std::filesystem::is_symlink(p.sshdConfig));
  // The appended block is read at the real path, while the check above finds the link still in
  // place. Replacing the link with a regular file would cut the operator's file off from sshd.
  EXPECT_EQ(readText(real), "Port 22\n" + std::string(kMainConfigMarker) + trustBlock(p.caKeyFile));
}

struct ReloadCase {
  const char* name;
  std::vector<std::string> missing;  // tools not on PATH
  std::vector<std::string> failing;  // patterns that exit 1
  std::vector<std::string> calls;
  bool ok;
};

// systemctl comes before service, and for each the unit sshd before ssh, until one command
// succeeds. A tool that is not on PATH leaves no entry in the log: without systemctl the first
// call is "service sshd reload". With neither tool the log is empty, but the error reads the same
// as when all four fail.
TEST(ReloadSSHD, TriesTheFourCommandsInOrder) {
  const ReloadCase cases[] = {
      {"systemctl sshd", {}, {}, {"systemctl reload sshd"}, true},
      {"systemctl ssh",
       {},
       {"systemctl reload sshd"},
       {"systemctl reload sshd", "systemctl reload ssh"},
       true},
      {"service after systemctl",
       {},
       {"systemctl *", "service sshd *"},
       {"systemctl reload sshd", "systemctl reload ssh", "service sshd reload",
        "service ssh reload"},
       true},
      {"service only", {"systemctl"}, {}, {"service sshd reload"}, true},
      {"all fail",
       {},
       {"systemctl *", "service *"},
       {"systemctl reload sshd", "systemctl reload ssh", "service sshd reload",
        "service ssh reload"},
       false},
      {"neither tool", {"systemctl", "service"}, {}, {}, false},
  };
  for (const ReloadCase& c : cases) {
    // A new host for each case, so that removed tools, failure patterns and logged calls do not
    // carry over to the next.
    FakeHost host;
    for (const std::string& tool : c.missing) host.removeTool(tool);
    for (const std::string& pattern : c.failing) host.failWhen(pattern, 1);
    StatusOr<std::string> s = reloadSSHD(Context::Background());
    EXPECT_EQ(host.calls(), c.calls) << c.name;
    EXPECT_EQ(bool(s), c.ok) << c.name;
    if (s) {
      EXPECT_EQ(*s, c.calls.back()) << c.name;  // the command that worked
    } else {
      EXPECT_EQ(s.error().text(), "unable to reload sshd") << c.name;
    }
  }
}

TEST(ReloadSSHD, AStopRequestEndsTheReloadAndTriesNoOtherCommand) {
  FakeHost host;
  Context ctx;
  // The stop is requested before the call, so not even the first command may start. The error must
  // say Canceled, since "unable to reload sshd" would suggest that the commands had been tried.
  ctx.cancel();
  StatusOr<std::string> s = reloadSSHD(ctx);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is(Errc::Canceled)) << s.error().text();
  EXPECT_THAT(host.calls(), ElementsAre());
}

TEST(ReloadSSHD, IgnoresANonExecutableNamesake) {
  FakeHost host;
  // The file is still found under its name but has no execute bit. It has to be passed over as if
  // it were absent, and the log then starts with service.
  std::filesystem::permissions(host.bin() + "/systemctl", std::filesystem::perms(0644));
  ASSERT_TRUE(reloadSSHD(Context::Background()));
  EXPECT_THAT(host.calls(), ElementsAre("service sshd reload"));
}

// Gives each test a new host with the account gil and the paths of its .ssh directory and keys
// file. Adding the account creates neither, so tests that need them in a certain state make them
// first.
class AuthorizedKeys : public ::testing::Test {
 protected:
  AuthorizedKeys() {
    host_.addUser("gil", testUid());
    sshDir_ = host_.home("gil") + "/.ssh";
    keys_ = sshDir_ + "/authorized_keys";
  }
  // The account is looked up anew for each write, so the passwd file is read as it stands at that
  // moment. Without arguments the list of keys is empty, which empties the file.
  Status write(const std::vector<std::string>& keys = {}) {
    return writeAuthorizedKeys("gil", keys, lookupUser("gil", host_.paths().passwd));
  }
  FakeHost host_;
  std::string sshDir_;
  std::string keys_;
};

TEST_F(AuthorizedKeys, CreatesHomeAndSSHDirWithAnEmptyFile) {
  ::umask(022);
  ASSERT_TRUE(write());
  EXPECT_EQ(modeOf(host_.home("gil")), 0700u);
  // Only .ssh and the file in it are handed to the account. The home directory made on the way
  // keeps the owner of the running process.
  EXPECT_EQ(statOf(host_.home("gil")).st_uid, ::geteuid());
  EXPECT_EQ(modeOf(sshDir_), 0700u);
  EXPECT_EQ(statOf(sshDir_).st_uid, static_cast<uid_t>(testUid()));
  EXPECT_EQ(statOf(sshDir_).st_gid, static_cast<gid_t>(testUid()));
  EXPECT_EQ(readText(keys_), "");
  EXPECT_EQ(modeOf(keys_), 0600u);
  EXPECT_EQ(statOf(keys_).st_uid, static_cast<uid_t>(testUid()));
}

TEST_F(AuthorizedKeys, EmptiesTheFileAndResetsTheDirectoryMode) {
  std::filesystem::create_directories(sshDir_);
  ::chmod(sshDir_.c_str(), 0755);
  writeText(keys_, "ssh-ed25519 AAAA planted\n");
  ::chmod(keys_.c_str(), 0644);
  ASSERT_TRUE(write());
  EXPECT_EQ(readText(keys_), "");
  // An existing keys file keeps its mode and only loses its content, while a new one is created
  // with 0600. The directory is treated differently: its 0755 is set back to 0700.
  EXPECT_EQ(modeOf(keys_), 0644u);
  EXPECT_EQ(modeOf(sshDir_), 0700u);
}

TEST_F(AuthorizedKeys, JoinsAndTrimsKeys) {
  ASSERT_TRUE(write({" ssh-ed25519 A one", "ssh-rsa B two \n"}));
  EXPECT_EQ(readText(keys_), "ssh-ed25519 A one\nssh-rsa B two\n");
  // Keys that are blank after trimming are dropped. They leave no empty lines, so a list of
  // nothing but blanks gives an empty file.
  ASSERT_TRUE(write({"  ", "\n"}));
  EXPECT_EQ(readText(keys_), "");
}

// A file that already holds the keys is not written again (its old modification time stays);
// one that differs in any byte, also at the same length, is.
TEST_F(AuthorizedKeys, AFileHoldingTheKeysIsLeftAsItIs) {
  // Sets the file's modification time to a fixed second in the past, writes, and returns true if
  // that time is still there, meaning the file was not written. Content alone could not show this,
  // since a rewrite with the same keys gives the same bytes.
  const auto ageAndWrite = [&](const std::vector<std::string>& keys) {
    const timespec old[2] = {{.tv_sec = 1000000000, .tv_nsec = 0},
                             {.tv_sec = 1000000000, .tv_nsec = 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, keys_.c_str(), old, 0), 0);
    EXPECT_TRUE(write(keys));
    return statOf(keys_).st_mtim.tv_sec == 1000000000;
  };
  ASSERT_TRUE(write());
  EXPECT_TRUE(ageAndWrite({}));
  ASSERT_TRUE(write({"ssh-ed25519 A one"}));
  EXPECT_TRUE(ageAndWrite({"ssh-ed25519 A one"}));
  // Both lines are 18 bytes long with their newline and differ in one letter, so a comparison by
  // size would wrongly leave the old key in place.
  EXPECT_FALSE(ageAndWrite({"ssh-ed25519 B one"}));
  EXPECT_EQ(readText(keys_), "ssh-ed25519 B one\n");
  EXPECT_FALSE(ageAndWrite({}));
  EXPECT_EQ(readText(keys_), "");
  EXPECT_EQ(statOf(keys_).st_uid, static_cast<uid_t>(testUid()));
}

TEST_F(AuthorizedKeys, NeverFollowsALinkForTheDirectory) {
  std::string elsewhere = host_.root() + "/elsewhere";
  std::filesystem::create_directories(elsewhere);
  ::chmod(elsewhere.c_str(), 0755);
  std::filesystem::create_directories(host_.home("gil"));
  std::filesystem::create_directory_symlink(elsewhere, sshDir_);
  // Following the link would give its target to the account, set its mode to 0700 and put a file
  // in it. The write must fail at the directory step, before any of the three, as the checks below
  // confirm.
  Status s = write();
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().text(), StartsWith("mkdir " + sshDir_ + ": "));
  EXPECT_EQ(modeOf(elsewhere), 0755u);
  EXPECT_EQ(statOf(elsewhere).st_uid, ::geteuid());
  EXPECT_FALSE(std::filesystem::exists(elsewhere + "/authorized_keys"));
}

TEST_F(AuthorizedKeys, NeverWritesThroughALinkForTheFile) {
  std::string victim = host_.root() + "/victim";
  writeText(victim, "precious\n");
  std::filesystem::create_directories(sshDir_);
  std::filesystem::create_symlink(victim, keys_);
  // The refusal has to come before the target is emptied and before its owner is changed; its
  // content and its owner are therefore both checked.
  Status s = write();
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().text(), StartsWith("write " + keys_ + ": "));
  EXPECT_EQ(readText(victim), "precious\n");
  EXPECT_EQ(statOf(victim).st_uid, ::geteuid());
}

TEST_F(AuthorizedKeys, RefusesHardLinksAndOtherFileKinds) {
  std::string victim = host_.root() + "/victim";
  writeText(victim, "precious\n");
  std::filesystem::create_directories(sshDir_);
  // A hard link is a regular file and passes a check for symbolic links. Only its link count shows
  // that the same content has another name, which emptying or a change of owner would also reach.
  std::filesystem::create_hard_link(victim, keys_);
  Status s = write();
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().text(), HasSubstr("more than one link"));
  EXPECT_EQ(readText(victim), "precious\n");
  EXPECT_EQ(statOf(victim).st_uid, ::geteuid());

  // A FIFO would block an open for writing until someone reads it.
  std::filesystem::remove(keys_);
  ASSERT_EQ(::mkfifo(keys_.c_str(), 0600), 0);
  s = write();
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().text(), StartsWith("write " + keys_ + ": "));
}

TEST_F(AuthorizedKeys, AccountErrors) {
  // A failed lookup is passed in as it is, and writeAuthorizedKeys turns it into the error, so
  // callers need not check the lookup first.
  Status missing =
      writeAuthorizedKeys("nobody-here", {}, lookupUser("nobody-here", host_.paths().passwd));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "user nobody-here not found");

  // The sixth field, the home directory, is empty. Without this check the path would become
  // "/.ssh/authorized_keys" at the root of the file system.
  writeText(host_.paths().passwd, "hal:x:3001:3001:::/bin/sh\n");
  Status noHome = writeAuthorizedKeys("hal", {}, lookupUser("hal", host_.paths().passwd));
  ASSERT_FALSE(noHome);
  EXPECT_EQ(noHome.error().text(), "missing home dir for hal");
}

}  // namespace
}  // namespace quillmere::accounts
