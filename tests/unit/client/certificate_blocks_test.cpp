// What the agent stores as its certificate and CA files must be PEM certificate blocks and
// nothing else: the strict reader of enrollment answers.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <string>

#include "client/internal.h"

namespace quillmere::client {
namespace {

using BioPtr = CPtr<BIO, BIO_free>;

std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(len));
}

// A self-signed certificate for a fresh key: its PEM text and its DER bytes.
struct TestCertificate {
  std::string pem;
  std::string der;
};

TestCertificate makeCertificate(const char* commonName) {
  const CPtr<EVP_PKEY, EVP_PKEY_free> key(EVP_EC_gen("P-256"));
  const X509Ptr cert(X509_new());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key.get());
  EXPECT_GT(X509_sign(cert.get(), key.get(), EVP_sha256()), 0);
  const BioPtr pem(BIO_new(BIO_s_mem()));
  EXPECT_EQ(PEM_write_bio_X509(pem.get(), cert.get()), 1);
  unsigned char* der = nullptr;
  const int derLen = i2d_X509(cert.get(), &der);
  TestCertificate out{bioText(pem.get()),
                      std::string(reinterpret_cast<char*>(der), static_cast<std::size_t>(derLen))};
  OPENSSL_free(der);
  return out;
}

// `der` in a PEM block of type `type`, with `headers` ("Name: value\n" lines) inside.
std::string pemBlock(const char* type, const std::string& der, const char* headers = "") {
  const BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio(bio.get(), type, headers, reinterpret_cast<const unsigned char*>(der.data()),
                static_cast<long>(der.size()));
  return bioText(bio.get());
}

std::string withCRLF(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

TEST(ReadCertificateBlocks, AcceptsCertificatesAndWhiteSpaceOnly) {
  const TestCertificate a = makeCertificate("a"), b = makeCertificate("b");
  struct Case {
    const char* name;
    std::string text;
    std::size_t count;
  };
  const Case cases[] = {
      {"one", a.pem, 1},
      {"a chain", a.pem + b.pem, 2},
      {"blank lines and blanks around", "\n \t\n" + a.pem + "\n\n" + b.pem + "  \n", 2},
      {"CRLF line ends", withCRLF(a.pem + b.pem), 2},
      {"no final line end", a.pem.substr(0, a.pem.size() - 1), 1},
  };
  for (const Case& c : cases) {
    StatusOr<std::vector<X509Ptr>> got = readCertificateBlocks(c.text);
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    EXPECT_EQ(got->size(), c.count) << c.name;
  }
  // In order: the first certificate is the first block.
  StatusOr<std::vector<X509Ptr>> chain = readCertificateBlocks(b.pem + a.pem);
  ASSERT_TRUE(chain);
  const BioPtr first(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(first.get(), chain->front().get());
  EXPECT_EQ(bioText(first.get()), b.pem);
}

TEST(ReadCertificateBlocks, RefusesAnythingElseNamingTheByte) {
  const TestCertificate a = makeCertificate("a");
  const std::string at = std::to_string(a.pem.size());
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"empty", "", "not PEM"},
      {"blank", " \n", "not PEM"},
      {"base64 without armour", a.pem.substr(28, 64), "not PEM"},
      {"text before", "issued for web-1\n" + a.pem, "text outside the PEM blocks at byte 0"},
      {"text after", a.pem + "# end\n", "text outside the PEM blocks at byte " + at},
      {"text between", a.pem + "subject=CN=a\n" + a.pem,
       "text outside the PEM blocks at byte " + at},
      {"a NUL byte after", a.pem + std::string(1, '\0'),
       "text outside the PEM blocks at byte " + at},
      {"a key block after", a.pem + pemBlock("PRIVATE KEY", "key"),
       "a PEM block at byte " + at + " is not a certificate"},
      {"a request block", pemBlock("CERTIFICATE REQUEST", a.der),
       "a PEM block at byte 0 is not a certificate"},
      {"text on the begin line", "-----BEGIN CERTIFICATE----- x\n" + a.pem.substr(28),
       "a PEM block at byte 0 is not a certificate"},
      {"unterminated", a.pem.substr(0, a.pem.size() - 10), "unterminated PEM block at byte 0"},
      {"headers inside", pemBlock("CERTIFICATE", a.der, "Comment: issued\n"),
       "the certificate at byte 0 does not parse"},
      {"bytes after the certificate", pemBlock("CERTIFICATE", a.der + "x"),
       "the certificate at byte 0 does not parse"},
      {"not a certificate inside", pemBlock("CERTIFICATE", "not der"),
       "the certificate at byte 0 does not parse"},
      {"broken base64", "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n",
       "the certificate at byte 0 does not parse"},
  };
  for (const Case& c : cases) {
    StatusOr<std::vector<X509Ptr>> got = readCertificateBlocks(c.text);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().text(), c.want) << c.name;
    EXPECT_TRUE(got.error().is(Errc::Decode)) << c.name;
  }
}

}  // namespace
}  // namespace quillmere::client
