#include "agent/enrollment.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>

#include "../client/identity_fixture.h"
#include "../common/temp_dir.h"
#include "common/files.h"
#include "common/state_dir.h"
#include "common/strings.h"
#include "host/host.h"
#include "log_capture.h"

namespace quillmere::agent {
namespace {

namespace fs = std::filesystem;

using test::decodePem;
using test::modeOf;
using test::readText;
using test::TempDir;
using test::writeText;

// The answer concerns what a link points at: a link to a file counts, while a link to a directory
// and a dangling link do not. Bootstrap relies on the dangling case to treat such an identity as
// missing.
TEST(FileExists, FollowsLinksAndRejectsDirectories) {
  TempDir dir;
  writeText(dir / "file", "x");
  fs::create_directory(dir / "dir");
  fs::create_symlink(dir / "file", dir / "link-to-file");
  fs::create_symlink(dir / "dir", dir / "link-to-dir");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  const std::pair<const char*, bool> cases[] = {
      {"file", true},         {"dir", false},      {"link-to-file", true},
      {"link-to-dir", false}, {"dangling", false}, {"missing", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(fileExists(dir / name), want) << name;
}

// ---- bootstrap -------------------------------------------------------------------------

using test::LogCapture;

// The default answer is a successful enrollment with server ID 42 and no agent token; tests change
// the fields they need or replace the whole answer with an error.
struct FakeServer {
  std::vector<client::EnrollRequest> requests;
  StatusOr<client::EnrollResponse> answer =
      client::EnrollResponse{"42", "CERT\n", "CA\n", "", "", ""};

  EnrollmentDeps deps() {
    // The function captures this object by pointer, so the FakeServer must outlive the returned
    // dependencies. It reads the answer at call time, so a later change to it takes effect.
    return {.enroll = [this](const Context&, std::string_view,
                             const client::EnrollRequest& req) -> StatusOr<client::EnrollResponse> {
      requests.push_back(req);
      return answer;
    }};
  }
};

class BootstrapTest : public test::SuiteKeyTest {
 protected:
  // The spool starts with one batch file, so a test can tell a reset of the log state from its
  // absence. The .invalid domain is reserved and never resolves, so a stray real request could not
  // reach a server.
  BootstrapTest() {
    cfg_.ServerURL = "https://enroll.invalid";
    cfg_.StateDir = dir_ / "state";
    cfg_.SyncIntervalSeconds = 60;
    cfg_.LogBatchSize = 100;
    fs::create_directories(cfg_.LogSpoolDir());
    writeText(spooled(), "[]");
  }
  std::string configPath() const { return dir_ / "agent.json"; }
  std::string spooled() const { return cfg_.LogSpoolDir() + "/batch-1.json"; }

  // A host that enrolled before: key, certificate, CA and server id 42.
  void makeEnrolled() {
    // copy_file throws if the key already exists, so a test that calls this more than once must
    // remove the client key in between.
    fs::copy_file(keyPath(), cfg_.ClientKeyPath());
    writeText(cfg_.ClientCertPath(), "OLD CERT\n");
    writeText(cfg_.CACertPath(), "OLD CA\n");
    cfg_.ServerID = "42";
    cfg_.AgentAPIToken = "configured";
  }
  // cfg_ is passed itself and is updated by the call, so tests can read the new server ID and
  // token from it afterwards.
  Status bootstrap(const std::string& token, bool force) {
    return bootstrapIfNeeded(cfg_, configPath(), token, force, server_.deps());
  }
  // Parsed from disk on each call, so it shows what was saved and not what cfg_ holds.
  nlohmann::json savedConfig() const { return nlohmann::json::parse(readText(configPath())); }

  config::Config cfg_;
  FakeServer server_;
  LogCapture log_;
};

TEST_F(BootstrapTest, FirstBootStoresTheIdentity) {
  // The blanks around the token must be gone both in memory and in the saved file.
  server_.answer->AgentToken = "  issued-token\t";
  ASSERT_TRUE(bootstrap("tok", false).has_value());

  ASSERT_EQ(server_.requests.size(), 1u);
  const client::EnrollRequest& req = server_.requests[0];
  EXPECT_EQ(req.Token, "tok");
  EXPECT_EQ(decodePem(req.CSRPEM).type, "CERTIFICATE REQUEST");
  // Detected on the machine running the test, so the expected values are not fixed but must agree
  // with what the request carried.
  const host::Info info = host::Detect();
  EXPECT_EQ(req.Host, info.Hostname);
  EXPECT_EQ(req.IPv4, info.IPv4);
  EXPECT_EQ(req.IPv6, info.IPv6);
  EXPECT_EQ(req.ServerID, "");
  EXPECT_EQ(req.AgentID, "");

  EXPECT_EQ(decodePem(readText(cfg_.ClientKeyPath())).type, "RSA PRIVATE KEY");
  EXPECT_EQ(readText(cfg_.ClientCertPath()), "CERT\n");
  EXPECT_EQ(readText(cfg_.CACertPath()), "CA\n");
  // The certificates get the same owner-only mode as the private key.
  for (const std::string& p : {cfg_.ClientKeyPath(), cfg_.ClientCertPath(), cfg_.CACertPath()}) {
    EXPECT_EQ(modeOf(p), 0600u) << p;
  }
  EXPECT_EQ(cfg_.ServerID, "42");
  EXPECT_EQ(cfg_.AgentAPIToken, "issued-token");
  EXPECT_EQ(savedConfig().at("server_id"), "42");
  EXPECT_EQ(savedConfig().at("agent_api_token"), "issued-token");
  EXPECT_TRUE(fs::exists(spooled())) << "a first enrollment keeps the log state";
  EXPECT_TRUE(log_.lines().empty());
}

// Dangling links at agent.crt and ca.crt make the host look unenrolled; enrollment then
// replaces the links, and creates nothing where they pointed.
TEST_F(BootstrapTest, DanglingIdentityLinksAreReplacedNotWrittenThrough) {
  fs::create_directories(cfg_.StateDir);
  const fs::path outside = dir_ / "outside";
  fs::create_directories(outside);
  fs::create_symlink(outside / "agent.crt", cfg_.ClientCertPath());
  fs::create_symlink(outside / "ca.crt", cfg_.CACertPath());
  ASSERT_TRUE(bootstrap("tok", false).has_value());
  EXPECT_EQ(server_.requests.size(), 1u);
  for (const std::string& p : {cfg_.ClientCertPath(), cfg_.CACertPath()}) {
    EXPECT_FALSE(fs::is_symlink(p)) << p;
    EXPECT_EQ(modeOf(p), 0600u) << p;
  }
  EXPECT_EQ(readText(cfg_.ClientCertPath()), "CERT\n");
  EXPECT_EQ(readText(cfg_.CACertPath()), "CA\n");
  // Writing through either link would have created its target here, so an empty directory shows
  // that the links themselves were replaced.
  EXPECT_TRUE(fs::is_empty(outside));
}

// A complete identity means no request and no saved configuration. The hint about -f is logged
// only for a token with visible characters; a blank one passes silently.
TEST_F(BootstrapTest, EnrolledHostSkipsEnrollment) {
  struct Case {
    const char* token;
    bool logged;
  };
  for (const Case& c : {Case{"", false}, Case{" \t", false}, Case{"tok", true}}) {
    LogCapture log;
    config::Config before = cfg_;
    makeEnrolled();
    ASSERT_TRUE(bootstrap(c.token, false).has_value()) << c.token;
    EXPECT_TRUE(server_.requests.empty());
    EXPECT_FALSE(fs::exists(configPath()));
    EXPECT_EQ(readText(cfg_.ClientCertPath()), "OLD CERT\n");
    const std::vector<std::string> want =
        c.logged ? std::vector<std::string>{"enrollment token provided but bootstrap is already "
                                            "complete; skipping enrollment (use "
                                            "-f/--force-enroll to rotate identity)"}
                 : std::vector<std::string>{};
    EXPECT_EQ(log.lines(), want) << c.token;
    // Undoes makeEnrolled for the next case: the key copy would fail on an existing file, and the
    // configuration goes back to its earlier values.
    fs::remove(cfg_.ClientKeyPath());
    cfg_ = before;
  }
}

TEST_F(BootstrapTest, MissingTokenFailsBeforeAnything) {
  for (bool force : {false, true}) {
    makeEnrolled();
    // Without the CA file the identity is incomplete, so enrollment is needed even when it is not
    // forced, and the missing token matters in both cases.
    fs::remove(cfg_.CACertPath());
    const auto st = bootstrap("", force);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(),
              "missing enrollment token; set QUILLMERE_ENROLL_TOKEN or -t/--enroll-token");
    EXPECT_TRUE(server_.requests.empty());
    EXPECT_TRUE(log_.lines().empty());
    EXPECT_FALSE(fs::exists(configPath()));
    fs::remove(cfg_.ClientKeyPath());
  }
  // Not even a key is made.
  cfg_.ServerID.clear();
  // The loop has removed the key, so this call also shows that the token is checked before a key
  // is generated.
  EXPECT_FALSE(bootstrap("", false).has_value());
  EXPECT_FALSE(fs::exists(cfg_.ClientKeyPath()));
}

// Only an empty token counts as missing. One made of blanks goes to the server as it is, and the
// server decides.
TEST_F(BootstrapTest, BlankTokenIsSentUnchanged) {
  ASSERT_TRUE(bootstrap("  \t ", false).has_value());
  ASSERT_EQ(server_.requests.size(), 1u);
  EXPECT_EQ(server_.requests[0].Token, "  \t ");
}

// Forcing reuses the private key and asks for a new certificate under the same server ID, which is
// trimmed first: " 42 " is sent and logged as "42". The old batch is removed, but the spool
// directory must remain.
TEST_F(BootstrapTest, ForcedRotationKeepsTheKeyAndResetsLogState) {
  makeEnrolled();
  cfg_.ServerID = " 42 ";
  const std::string key = readText(cfg_.ClientKeyPath());
  server_.answer->ServerID = "42";
  ASSERT_TRUE(bootstrap("tok", true).has_value());

  ASSERT_EQ(server_.requests.size(), 1u);
  EXPECT_EQ(server_.requests[0].ServerID, "42");
  EXPECT_EQ(readText(cfg_.ClientKeyPath()), key);
  EXPECT_EQ(readText(cfg_.ClientCertPath()), "CERT\n");
  EXPECT_EQ(readText(cfg_.CACertPath()), "CA\n");
  EXPECT_EQ(log_.lines(), std::vector<std::string>{"force re-enrollment requested; rotating "
                                                   "certificate in-place for server_id=42"});
  EXPECT_FALSE(fs::exists(spooled()));
  EXPECT_TRUE(fs::is_directory(cfg_.LogSpoolDir()));
  EXPECT_EQ(cfg_.AgentAPIToken, "configured") << "an answer without a token keeps the old one";
  EXPECT_EQ(savedConfig().at("server_id"), "42");
}

// With no server ID to keep, forcing amounts to a first enrollment, except that the log state is
// cleared.
TEST_F(BootstrapTest, ForcedWithoutIdentityEnrollsAsNew) {
  server_.answer->ServerID = "7";
  ASSERT_TRUE(bootstrap("tok", true).has_value());
  ASSERT_EQ(server_.requests.size(), 1u);
  EXPECT_EQ(server_.requests[0].ServerID, "");
  EXPECT_EQ(log_.lines(), std::vector<std::string>{"force re-enrollment requested; no existing "
                                                   "server_id, enrolling as new server identity"});
  EXPECT_FALSE(fs::exists(spooled())) << "a forced enrollment always resets";
  EXPECT_EQ(cfg_.ServerID, "7");
}

// The answer is trimmed and compared before anything is written: " 43\n" becomes 43, which is not
// 42, so the files, the configuration and the log spool all stay as they were.
TEST_F(BootstrapTest, RotationToAnotherIdentityChangesNothing) {
  makeEnrolled();
  server_.answer->ServerID = " 43\n";
  const config::Config before = cfg_;
  const auto st = bootstrap("tok", true);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "re-enrollment returned unexpected server_id=43 (expected 42)");
  EXPECT_EQ(readText(cfg_.ClientCertPath()), "OLD CERT\n");
  EXPECT_EQ(readText(cfg_.CACertPath()), "OLD CA\n");
  EXPECT_EQ(cfg_.ServerID, before.ServerID);
  EXPECT_FALSE(fs::exists(configPath()));
  EXPECT_TRUE(fs::exists(spooled()));
}

// The answered ID is 5000 bytes long and must be shortened in the error text; the expected ID is
// cited in full.
TEST_F(BootstrapTest, RotationMismatchCitesTheAnsweredIdentityClipped) {
  makeEnrolled();
  const std::string answered(5000, '9');
  server_.answer->ServerID = answered;
  const auto st = bootstrap("tok", true);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "re-enrollment returned unexpected server_id=" +
                                   strings::Clip(answered) + " (expected 42)");
  EXPECT_EQ(readText(cfg_.ClientCertPath()), "OLD CERT\n");
}

TEST_F(BootstrapTest, IdentityIsStoredWithoutTheWhiteSpaceAroundIt) {
  // The identifier goes into request paths as it is stored: a line end there would break
  // every call of this run.
  makeEnrolled();
  // Removing one identity file triggers an enrollment without force.
  fs::remove(cfg_.CACertPath());
  server_.answer->ServerID = " 42\n";
  ASSERT_TRUE(bootstrap("tok", false).has_value());
  EXPECT_EQ(cfg_.ServerID, "42");
  EXPECT_EQ(savedConfig().at("server_id"), "42");
  EXPECT_TRUE(fs::exists(spooled())) << "the same identity keeps its log state";
}

// The log state belongs to a server identity, so the answer decides: 42 matches the stored ID and
// keeps the batch, 43 replaces the ID and clears it. Without force a different ID is accepted and
// not an error.
TEST_F(BootstrapTest, MissingFilesReenrollWithoutRotation) {
  struct Case {
    const char* answeredID;
    bool reset;
  };
  for (const Case& c : {Case{"42", false}, Case{"43", true}}) {
    makeEnrolled();
    fs::remove(cfg_.CACertPath());
    // Every case starts with a batch in place, so its absence afterwards shows a reset.
    writeText(spooled(), "[]");
    server_.requests.clear();
    server_.answer->ServerID = c.answeredID;
    ASSERT_TRUE(bootstrap("tok", false).has_value()) << c.answeredID;
    ASSERT_EQ(server_.requests.size(), 1u);
    EXPECT_EQ(server_.requests[0].ServerID, "") << "only -f asks to keep the identity";
    EXPECT_EQ(fs::exists(spooled()), !c.reset) << c.answeredID;
    EXPECT_EQ(cfg_.ServerID, c.answeredID);
    EXPECT_TRUE(log_.lines().empty());
    fs::remove(cfg_.ClientKeyPath());
  }
}

// The key is stored before the request is made and survives a refusal. A second attempt uses it
// again, and the two equal CSRs confirm that.
TEST_F(BootstrapTest, EnrollErrorIsPassedOnAndTheKeyReused) {
  server_.answer = Fail(Error("enroll failed: status 403 Forbidden"));
  const auto st = bootstrap("tok", false);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "enroll failed: status 403 Forbidden");
  EXPECT_FALSE(fs::exists(cfg_.ClientCertPath()));
  EXPECT_FALSE(fs::exists(configPath()));
  const std::string key = readText(cfg_.ClientKeyPath());

  server_.answer = client::EnrollResponse{"42", "CERT\n", "CA\n", "", "", ""};
  ASSERT_TRUE(bootstrap("tok", false).has_value());
  EXPECT_EQ(readText(cfg_.ClientKeyPath()), key);
  EXPECT_EQ(server_.requests[0].CSRPEM, server_.requests[1].CSRPEM);
}

TEST_F(BootstrapTest, FailedResetLeavesTheConfigurationUnsaved) {
  makeEnrolled();
  fs::create_directories(statedir::LogStatePath(cfg_.StateDir) + "/blocker");
  const auto st = bootstrap("tok", true);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(strings::HasPrefix(st.error().text(), "reset log state: ")) << st.error().text();
  EXPECT_NE(st.error().cause(), nullptr);
  EXPECT_EQ(readText(cfg_.ClientCertPath()), "CERT\n");
  EXPECT_FALSE(fs::exists(configPath()));
}

TEST_F(BootstrapTest, SaveErrorIsPassedOn) {
  // A regular file stands where the configuration directory should be, so creating that directory
  // fails. Saving is the last stage, so the certificate has been written by then.
  writeText(dir_ / "not-a-dir", "");
  const auto st =
      bootstrapIfNeeded(cfg_, dir_ / "not-a-dir/agent.json", "tok", false, server_.deps());
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(strings::HasPrefix(st.error().text(), "create config dir: ")) << st.error().text();
  EXPECT_EQ(readText(cfg_.ClientCertPath()), "CERT\n");
}

}  // namespace
}  // namespace quillmere::agent
