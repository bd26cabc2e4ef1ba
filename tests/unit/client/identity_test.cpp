// The agent's key and its certificate signing request.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <filesystem>
#include <memory>

#include "../common/temp_dir.h"
#include "client/client.h"
#include "identity_fixture.h"

namespace quillmere::client {
namespace {

namespace fs = std::filesystem;

using test::decodePem;
using test::modeOf;
using test::PemBlock;
using test::readText;
using test::writeText;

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

using EnrollmentKeyTest = test::SuiteKeyTest;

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

}  // namespace
}  // namespace quillmere::client
