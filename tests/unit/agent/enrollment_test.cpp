#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>

#include "../common/temp_dir.h"
#include "agent/internal.h"
#include "common/files.h"
#include "common/strings.h"
#include "host/host.h"
#include "log_capture.h"

namespace quillmere::agent {
namespace {

namespace fs = std::filesystem;

using test::TempDir;

void writeText(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string readText(const std::string& path) {
  auto data = files::ReadFile(path);
  EXPECT_TRUE(data.has_value()) << path;
  return data.value_or("");
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The one PEM block of `pem`: its type, headers and DER bytes.
struct PemBlock {
  std::string type, header;
  std::string der;
  int blocks = 0;
};
PemBlock decodePem(const std::string& pem) {
  PemBlock out;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  char *name = nullptr, *header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  while (PEM_read_bio(bio.get(), &name, &header, &data, &len) == 1) {
    if (out.blocks++ == 0) {
      out.type = name;
      out.header = header;
      out.der.assign(reinterpret_cast<char*>(data), static_cast<std::size_t>(len));
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  return out;
}

using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

Pkey readKey(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  return Pkey(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
}

std::string pkcs8Pem(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  EXPECT_EQ(PEM_write_bio_PKCS8PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr),
            1);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

// One key for the whole suite: generation takes a while and is itself tested once.
class EnrollmentKeyTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    keyDir_ = std::make_unique<TempDir>();
    ASSERT_TRUE(generateKey(*keyDir_ / "agent.key").has_value());
  }
  static void TearDownTestSuite() { keyDir_.reset(); }
  static std::string keyPath() { return *keyDir_ / "agent.key"; }
  static inline std::unique_ptr<TempDir> keyDir_;
  TempDir dir_;
};

TEST_F(EnrollmentKeyTest, GeneratedKeyIsPrivatePKCS1RSA2048) {
  EXPECT_EQ(modeOf(keyPath()), 0600u);
  const std::string pem = readText(keyPath());
  const PemBlock block = decodePem(pem);
  EXPECT_EQ(block.blocks, 1);
  EXPECT_EQ(block.type, "RSA PRIVATE KEY");
  EXPECT_EQ(block.header, "");

  const Pkey key = readKey(pem);
  ASSERT_TRUE(key);
  EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 2048);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> check(
      EVP_PKEY_CTX_new(key.get(), nullptr), &EVP_PKEY_CTX_free);
  EXPECT_EQ(EVP_PKEY_private_check(check.get()), 1);
}

TEST_F(EnrollmentKeyTest, GenerateKeyNeverReplacesAnExistingFile) {
  const std::string path = dir_ / "agent.key";
  writeText(path, "keep me");
  const auto st = generateKey(path);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().is(Errc::Exist)) << st.error().text();
  EXPECT_EQ(readText(path), "keep me");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1)
      << "no temporary file left behind";
}

TEST_F(EnrollmentKeyTest, CSRCarriesOnlyTheAgentNameAndIsSignedWithSHA256) {
  const auto csr = buildCSR(keyPath());
  ASSERT_TRUE(csr.has_value()) << csr.error().text();
  const PemBlock block = decodePem(*csr);
  ASSERT_EQ(block.blocks, 1);
  EXPECT_EQ(block.type, "CERTIFICATE REQUEST");

  const auto* der = reinterpret_cast<const unsigned char*>(block.der.data());
  std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req(
      d2i_X509_REQ(nullptr, &der, static_cast<long>(block.der.size())), &X509_REQ_free);
  ASSERT_TRUE(req);

  const X509_NAME* subject = X509_REQ_get_subject_name(req.get());
  ASSERT_EQ(X509_NAME_entry_count(subject), 1);
  const X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, 0);
  EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)), NID_commonName);
  const ASN1_STRING* cn = X509_NAME_ENTRY_get_data(entry);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(cn)),
                        static_cast<std::size_t>(ASN1_STRING_length(cn))),
            "quillmere-agent");
  EXPECT_EQ(X509_REQ_get_attr_count(req.get()), 0);
  EXPECT_EQ(X509_REQ_get_signature_nid(req.get()), NID_sha256WithRSAEncryption);

  const Pkey key = readKey(readText(keyPath()));
  EXPECT_EQ(EVP_PKEY_eq(X509_REQ_get0_pubkey(req.get()), key.get()), 1);
  EXPECT_EQ(X509_REQ_verify(req.get(), key.get()), 1);
}

TEST_F(EnrollmentKeyTest, CSRIsBuiltAfreshEachTime) {
  const auto a = buildCSR(keyPath());
  const auto b = buildCSR(keyPath());
  ASSERT_TRUE(a && b);
  // PKCS #1 v1.5 signatures are deterministic: the same key and subject give the same
  // request, so a changed key file would show.
  EXPECT_EQ(*a, *b);
}

TEST_F(EnrollmentKeyTest, CSRRejectsKeysInOtherForms) {
  const Pkey key = readKey(readText(keyPath()));
  const std::string pkcs1 = readText(keyPath());
  const std::string pkcs8 = pkcs8Pem(key.get());
  const PemBlock pkcs8Block = decodePem(pkcs8);
  // PKCS #8 DER mislabelled as PKCS #1.
  std::string mislabelled;
  {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    PEM_write_bio(bio.get(), "RSA PRIVATE KEY", "",
                  reinterpret_cast<const unsigned char*>(pkcs8Block.der.data()),
                  static_cast<long>(pkcs8Block.der.size()));
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio.get(), &data);
    mislabelled.assign(data, static_cast<std::size_t>(len));
  }
  const std::string garbage =
      "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n";
  const std::string certFirst =
      "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n" + pkcs1;

  struct Case {
    const char* label;
    std::string content;
    bool invalidKey;  // "invalid private key" rather than a parse error
  };
  const Case cases[] = {
      {"empty", "", true},
      {"not pem", "just some text\n", true},
      {"pkcs8 block", pkcs8, true},
      {"other block first", certFirst, true},
      {"pkcs8 der under the pkcs1 label", mislabelled, false},
      {"garbage under the pkcs1 label", garbage, false},
  };
  for (const Case& c : cases) {
    const std::string path = dir_ / "key.pem";
    writeText(path, c.content);
    const auto csr = buildCSR(path);
    ASSERT_FALSE(csr.has_value()) << c.label;
    if (c.invalidKey) {
      EXPECT_EQ(csr.error().text(), "invalid private key") << c.label;
    } else {
      EXPECT_NE(csr.error().text(), "invalid private key") << c.label;
      EXPECT_TRUE(csr.error().is(Errc::Decode)) << c.label << ": " << csr.error().text();
    }
  }
}

TEST_F(EnrollmentKeyTest, CSRAcceptsTextBeforeTheKeyBlock) {
  const std::string path = dir_ / "key.pem";
  writeText(path, "generated for host web-01\n" + readText(keyPath()));
  EXPECT_TRUE(buildCSR(path).has_value());
}

TEST_F(EnrollmentKeyTest, CSRPassesReadErrorsOn) {
  const auto csr = buildCSR(dir_ / "missing.key");
  ASSERT_FALSE(csr.has_value());
  EXPECT_TRUE(csr.error().is(Errc::NotExist)) << csr.error().text();
}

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

struct FakeServer {
  std::vector<client::EnrollRequest> requests;
  StatusOr<client::EnrollResponse> answer =
      client::EnrollResponse{"42", "CERT\n", "CA\n", "", "", ""};

  EnrollFunc func() {
    return [this](const client::EnrollRequest& req) {
      requests.push_back(req);
      return answer;
    };
  }
};

class BootstrapTest : public EnrollmentKeyTest {
 protected:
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
    fs::copy_file(keyPath(), cfg_.ClientKeyPath());
    writeText(cfg_.ClientCertPath(), "OLD CERT\n");
    writeText(cfg_.CACertPath(), "OLD CA\n");
    cfg_.ServerID = "42";
    cfg_.AgentAPIToken = "configured";
  }
  Status bootstrap(const std::string& token, bool force) {
    return bootstrapWith(cfg_, configPath(), token, force, server_.func());
  }
  nlohmann::json savedConfig() const { return nlohmann::json::parse(readText(configPath())); }

  config::Config cfg_;
  FakeServer server_;
  LogCapture log_;
};

TEST_F(BootstrapTest, FirstBootStoresTheIdentity) {
  server_.answer->AgentToken = "  issued-token\t";
  ASSERT_TRUE(bootstrap("tok", false).has_value());

  ASSERT_EQ(server_.requests.size(), 1u);
  const client::EnrollRequest& req = server_.requests[0];
  EXPECT_EQ(req.Token, "tok");
  EXPECT_EQ(decodePem(req.CSRPEM).type, "CERTIFICATE REQUEST");
  const host::Info info = host::Detect();
  EXPECT_EQ(req.Host, info.Hostname);
  EXPECT_EQ(req.IPv4, info.IPv4);
  EXPECT_EQ(req.IPv6, info.IPv6);
  EXPECT_EQ(req.ServerID, "");
  EXPECT_EQ(req.AgentID, "");

  EXPECT_EQ(decodePem(readText(cfg_.ClientKeyPath())).type, "RSA PRIVATE KEY");
  EXPECT_EQ(readText(cfg_.ClientCertPath()), "CERT\n");
  EXPECT_EQ(readText(cfg_.CACertPath()), "CA\n");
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
  EXPECT_TRUE(fs::is_empty(outside));
}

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
    fs::remove(cfg_.ClientKeyPath());
    cfg_ = before;
  }
}

TEST_F(BootstrapTest, MissingTokenFailsBeforeAnything) {
  for (bool force : {false, true}) {
    makeEnrolled();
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
  EXPECT_FALSE(bootstrap("", false).has_value());
  EXPECT_FALSE(fs::exists(cfg_.ClientKeyPath()));
}

TEST_F(BootstrapTest, BlankTokenIsSentUnchanged) {
  ASSERT_TRUE(bootstrap("  \t ", false).has_value());
  ASSERT_EQ(server_.requests.size(), 1u);
  EXPECT_EQ(server_.requests[0].Token, "  \t ");
}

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
  fs::remove(cfg_.CACertPath());
  server_.answer->ServerID = " 42\n";
  ASSERT_TRUE(bootstrap("tok", false).has_value());
  EXPECT_EQ(cfg_.ServerID, "42");
  EXPECT_EQ(savedConfig().at("server_id"), "42");
  EXPECT_TRUE(fs::exists(spooled())) << "the same identity keeps its log state";
}

TEST_F(BootstrapTest, MissingFilesReenrollWithoutRotation) {
  struct Case {
    const char* answeredID;
    bool reset;
  };
  for (const Case& c : {Case{"42", false}, Case{"43", true}}) {
    makeEnrolled();
    fs::remove(cfg_.CACertPath());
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
  fs::create_directories(cfg_.LogStatePath() + "/blocker");
  const auto st = bootstrap("tok", true);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(strings::HasPrefix(st.error().text(), "reset log state: ")) << st.error().text();
  EXPECT_NE(st.error().cause(), nullptr);
  EXPECT_EQ(readText(cfg_.ClientCertPath()), "CERT\n");
  EXPECT_FALSE(fs::exists(configPath()));
}

TEST_F(BootstrapTest, SaveErrorIsPassedOn) {
  writeText(dir_ / "not-a-dir", "");
  const auto st = bootstrapWith(cfg_, dir_ / "not-a-dir/agent.json", "tok", false, server_.func());
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(strings::HasPrefix(st.error().text(), "create config dir: ")) << st.error().text();
  EXPECT_EQ(readText(cfg_.ClientCertPath()), "CERT\n");
}

}  // namespace
}  // namespace quillmere::agent
