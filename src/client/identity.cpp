// The agent's identity on its side: its RSA key, kept as PKCS #1 in PEM, and the certificate
// signing request made from it for enrollment. Key material never lingers in freed memory.
#include <fmt/format.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstring>
#include <limits>
#include <span>

#include "client/client.h"
#include "client/internal.h"
#include "common/c_ptr.h"
#include "common/files.h"

namespace quillmere::client {
namespace {

constexpr int kKeyBits = 2048;
constexpr const char* kKeyPemType = "RSA PRIVATE KEY";
constexpr const char* kCSRCommonName = "quillmere-agent";
constexpr mode_t kKeyFileMode = 0600;

using NamePtr = CPtr<X509_NAME, X509_NAME_free>;

// Key material never lingers in freed memory: buffers holding it are wiped on release.
struct SecretString : std::string {
  using std::string::string;
  SecretString(SecretString&&) = default;
  SecretString(const SecretString&) = delete;
  SecretString& operator=(const SecretString&) = delete;
  ~SecretString() { OPENSSL_cleanse(data(), size()); }
};
struct SecretBytes {
  unsigned char* data = nullptr;
  long len = 0;
  SecretBytes() = default;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { OPENSSL_clear_free(data, static_cast<std::size_t>(len > 0 ? len : 0)); }
};

// "what: <the library's reason>", emptying the library's error queue so no stale entry is
// blamed for a later failure.
Error opensslError(std::string_view what, Errc kind = Errc::None) {
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return Error(std::string(what));
  char reason[256];
  ERR_error_string_n(code, reason, sizeof reason);
  return Error(fmt::format("{}: {}", what, reason), kind);
}

StatusOr<SecretString> bioContents(BIO* bio) {
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  if (len < 0) return Fail(opensslError("read memory buffer"));
  return SecretString(data, static_cast<std::size_t>(len));
}

// The decoders also unwrap PKCS #8 DER into the key it holds, so a key only counts as
// PKCS #1 when encoding it as PKCS #1 gives back exactly the bytes that were read.
StatusOr<EvpPkeyPtr> parsePKCS1(std::span<const unsigned char> der) {
  EVP_PKEY* raw = nullptr;
  const CPtr<OSSL_DECODER_CTX, OSSL_DECODER_CTX_free> decoder(OSSL_DECODER_CTX_new_for_pkey(
      &raw, "DER", "type-specific", "RSA", EVP_PKEY_KEYPAIR, nullptr, nullptr));
  if (!decoder) return Fail(opensslError("parse rsa private key", Errc::Decode));
  const unsigned char* in = der.data();
  std::size_t left = der.size();
  const bool decoded = OSSL_DECODER_from_data(decoder.get(), &in, &left) == 1;
  EvpPkeyPtr key(raw);
  if (!decoded || !key) return Fail(opensslError("parse rsa private key", Errc::Decode));

  const CPtr<OSSL_ENCODER_CTX, OSSL_ENCODER_CTX_free> encoder(
      OSSL_ENCODER_CTX_new_for_pkey(key.get(), EVP_PKEY_KEYPAIR, "DER", "type-specific", nullptr));
  SecretBytes again;
  std::size_t againLen = 0;
  if (!encoder || OSSL_ENCODER_to_data(encoder.get(), &again.data, &againLen) != 1) {
    return Fail(opensslError("parse rsa private key", Errc::Decode));
  }
  again.len = static_cast<long>(againLen);
  if (againLen != der.size() || CRYPTO_memcmp(again.data, der.data(), againLen) != 0) {
    return Fail(
        Error("parse rsa private key: not a PKCS #1 RSAPrivateKey structure", Errc::Decode));
  }
  return key;
}

// The first PEM block of `pem`, which must be a PKCS #1 RSA key.
StatusOr<EvpPkeyPtr> decodeRSAPrivateKey(const SecretString& pem) {
  if (pem.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return Fail("invalid private key");
  }
  const BioPtr bio = memoryBio(pem);
  if (!bio) return Fail(opensslError("read private key"));
  PEMBlock block;
  const bool found = block.read(bio.get());
  ERR_clear_error();
  if (!found || std::strcmp(block.name, kKeyPemType) != 0) return Fail("invalid private key");
  return parsePKCS1({block.data, static_cast<std::size_t>(block.length)});
}

StatusOr<std::string> signedRequestPEM(EVP_PKEY* key) {
  X509ReqPtr req(X509_REQ_new());
  NamePtr subject(X509_NAME_new());
  if (!req || !subject) return Fail(opensslError("create certificate request"));
  const auto* cn = reinterpret_cast<const unsigned char*>(kCSRCommonName);
  if (X509_NAME_add_entry_by_NID(subject.get(), NID_commonName, V_ASN1_PRINTABLESTRING, cn, -1, -1,
                                 0) != 1 ||
      X509_REQ_set_version(req.get(), X509_REQ_VERSION_1) != 1 ||
      X509_REQ_set_subject_name(req.get(), subject.get()) != 1 ||
      X509_REQ_set_pubkey(req.get(), key) != 1) {
    return Fail(opensslError("create certificate request"));
  }
  if (X509_REQ_sign(req.get(), key, EVP_sha256()) <= 0) {
    return Fail(opensslError("sign certificate request"));
  }
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio_X509_REQ(out.get(), req.get()) != 1) {
    return Fail(opensslError("encode certificate request"));
  }
  auto pem = bioContents(out.get());
  if (!pem) return Fail(pem.error());
  return std::string(*pem);
}

}  // namespace

Status generateKey(const std::string& path) {
  EvpPkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(kKeyBits)));
  if (!key) return Fail(opensslError("generate rsa key"));
  // A secure-memory buffer is wiped when it is freed or grown.
  BioPtr out(BIO_new(BIO_s_secmem()));
  // The "traditional" form of an RSA key is PKCS #1 in an "RSA PRIVATE KEY" block.
  if (!out || PEM_write_bio_PrivateKey_traditional(out.get(), key.get(), nullptr, nullptr, 0,
                                                   nullptr, nullptr) != 1) {
    return Fail(opensslError("encode rsa key"));
  }
  auto pem = bioContents(out.get());
  if (!pem) return Fail(pem.error());
  return files::CreateFileExclusive(path, *pem, kKeyFileMode);
}

StatusOr<std::string> buildCSR(const std::string& keyPath) {
  auto read = files::ReadFile(keyPath, files::kMaxSmallFileBytes);
  if (!read) return Fail(read.error());
  const SecretString pem(read->data(), read->size());
  OPENSSL_cleanse(read->data(), read->size());
  auto key = decodeRSAPrivateKey(pem);
  if (!key) return Fail(key.error());
  return signedRequestPEM(key->get());
}

}  // namespace quillmere::client
