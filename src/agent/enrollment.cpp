// Enrollment: the agent's RSA key, the certificate signing request, the enrollment call and
// the files it leaves in the state directory; and the log state reset that a new identity
// calls for.
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <limits>
#include <memory>

#include "agent/internal.h"
#include "client/client.h"
#include "common/c_ptr.h"
#include "common/context.h"
#include "common/files.h"
#include "common/log.h"
#include "common/strings.h"
#include "host/host.h"

namespace quillmere::agent {
namespace {

constexpr int kKeyBits = 2048;
constexpr const char* kKeyPemType = "RSA PRIVATE KEY";
constexpr const char* kCSRCommonName = "quillmere-agent";
constexpr mode_t kPrivateFileMode = 0600;
constexpr mode_t kSpoolDirMode = 0700;

constexpr const char* kAlreadyEnrolledMessage =
    "enrollment token provided but bootstrap is already complete; skipping enrollment (use "
    "-f/--force-enroll to rotate identity)";
constexpr const char* kMissingTokenMessage =
    "missing enrollment token; set QUILLMERE_ENROLL_TOKEN or -t/--enroll-token";

using BioPtr = CPtr<BIO, BIO_free_all>;
using PkeyPtr = CPtr<EVP_PKEY, EVP_PKEY_free>;
using ReqPtr = CPtr<X509_REQ, X509_REQ_free>;
using NamePtr = CPtr<X509_NAME, X509_NAME_free>;

// Key material never lingers in freed memory: buffers holding it are wiped on release.
struct SecretString : std::string {
  using std::string::string;
  SecretString(SecretString&&) = default;
  SecretString(const SecretString&) = delete;
  SecretString& operator=(const SecretString&) = delete;
  ~SecretString() { OPENSSL_cleanse(data(), size()); }
};
struct OpensslFree {
  void operator()(char* p) const noexcept { OPENSSL_free(p); }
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
StatusOr<PkeyPtr> parsePKCS1(const SecretBytes& der) {
  EVP_PKEY* raw = nullptr;
  const CPtr<OSSL_DECODER_CTX, OSSL_DECODER_CTX_free> decoder(OSSL_DECODER_CTX_new_for_pkey(
      &raw, "DER", "type-specific", "RSA", EVP_PKEY_KEYPAIR, nullptr, nullptr));
  if (!decoder) return Fail(opensslError("parse rsa private key", Errc::Decode));
  const unsigned char* in = der.data;
  auto left = static_cast<std::size_t>(der.len);
  const bool decoded = OSSL_DECODER_from_data(decoder.get(), &in, &left) == 1;
  PkeyPtr key(raw);
  if (!decoded || !key) return Fail(opensslError("parse rsa private key", Errc::Decode));

  const CPtr<OSSL_ENCODER_CTX, OSSL_ENCODER_CTX_free> encoder(
      OSSL_ENCODER_CTX_new_for_pkey(key.get(), EVP_PKEY_KEYPAIR, "DER", "type-specific", nullptr));
  SecretBytes again;
  std::size_t againLen = 0;
  if (!encoder || OSSL_ENCODER_to_data(encoder.get(), &again.data, &againLen) != 1) {
    return Fail(opensslError("parse rsa private key", Errc::Decode));
  }
  again.len = static_cast<long>(againLen);
  if (again.len != der.len || CRYPTO_memcmp(again.data, der.data, againLen) != 0) {
    return Fail(
        Error("parse rsa private key: not a PKCS #1 RSAPrivateKey structure", Errc::Decode));
  }
  return key;
}

// The first PEM block of `pem`, which must be a PKCS #1 RSA key.
StatusOr<PkeyPtr> decodeRSAPrivateKey(const SecretString& pem) {
  if (pem.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return Fail("invalid private key");
  }
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return Fail(opensslError("read private key"));
  char* rawName = nullptr;
  char* rawHeader = nullptr;
  SecretBytes der;
  const bool found = PEM_read_bio(bio.get(), &rawName, &rawHeader, &der.data, &der.len) == 1;
  ERR_clear_error();
  const std::unique_ptr<char, OpensslFree> name(rawName), header(rawHeader);
  if (!found || std::strcmp(name.get(), kKeyPemType) != 0) return Fail("invalid private key");
  return parsePKCS1(der);
}

StatusOr<std::string> signedRequestPEM(EVP_PKEY* key) {
  ReqPtr req(X509_REQ_new());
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

// The identity files and the server identifier are all there, and no new identity was asked
// for. The key is not part of the test: a certificate without its key fails at client start.
bool enrolled(const config::Config& cfg, bool forceEnroll) {
  return !forceEnroll && !cfg.ServerID.empty() && fileExists(cfg.ClientCertPath()) &&
         fileExists(cfg.CACertPath());
}

// A forced re-enrollment keeps the server identifier it had, if any: says which case it is.
void logForcedReenrollment(const std::string& previous) {
  if (previous.empty()) {
    log::Print(
        "force re-enrollment requested; no existing server_id, enrolling as new server identity");
  } else {
    log::Printf("force re-enrollment requested; rotating certificate in-place for server_id={}",
                previous);
  }
}

StatusOr<client::EnrollRequest> enrollmentRequest(const config::Config& cfg,
                                                  const std::string& enrollToken,
                                                  const std::string& rotate) {
  if (!fileExists(cfg.ClientKeyPath())) {
    if (auto st = generateKey(cfg.ClientKeyPath()); !st) return Fail(st.error());
  }
  auto csr = buildCSR(cfg.ClientKeyPath());
  if (!csr) return Fail(csr.error());
  host::Info info = host::Detect();
  client::EnrollRequest req;
  req.Token = enrollToken;
  req.CSRPEM = std::move(*csr);
  req.Host = std::move(info.Hostname);
  req.IPv4 = std::move(info.IPv4);
  req.IPv6 = std::move(info.IPv6);
  req.ServerID = rotate;
  return req;
}

// Stores what the server issued. The files go first: an interruption before the
// configuration is saved leaves it without the new identity, so the next start enrolls again.
// The identifier is kept without the white space around it: it goes into every request path
// of this run as stored, and the next start would trim it anyway.
Status storeIdentity(config::Config& cfg, const client::EnrollResponse& resp) {
  // Never through a link planted at either name: the link is replaced, its target untouched.
  constexpr files::Links kOwn = files::Links::NoFollow;
  if (auto st = files::ReplaceFile(cfg.ClientCertPath(), resp.ClientCert, kPrivateFileMode, kOwn);
      !st) {
    return st;
  }
  if (auto st = files::ReplaceFile(cfg.CACertPath(), resp.CACert, kPrivateFileMode, kOwn); !st) {
    return st;
  }
  cfg.ServerID = std::string(strings::TrimSpace(resp.ServerID));
  if (const std::string_view token = strings::TrimSpace(resp.AgentToken); !token.empty()) {
    cfg.AgentAPIToken = std::string(token);
  }
  return {};
}

}  // namespace

Status bootstrapIfNeeded(config::Config& cfg, const std::string& configPath,
                         const std::string& enrollToken, bool forceEnroll) {
  return bootstrapWith(cfg, configPath, enrollToken, forceEnroll,
                       [&cfg](const client::EnrollRequest& req) {
                         return client::Enroll(Context::Background(), cfg.ServerURL, req);
                       });
}

Status bootstrapWith(config::Config& cfg, const std::string& configPath,
                     const std::string& enrollToken, bool forceEnroll, const EnrollFunc& enroll) {
  const std::string previous(strings::TrimSpace(cfg.ServerID));
  if (enrolled(cfg, forceEnroll)) {
    if (!strings::TrimSpace(enrollToken).empty()) log::Print(kAlreadyEnrolledMessage);
    return {};
  }
  if (enrollToken.empty()) return Fail(kMissingTokenMessage);
  if (forceEnroll) logForcedReenrollment(previous);
  // The server identifier the server is asked to keep.
  const std::string rotate = forceEnroll ? previous : std::string();

  auto req = enrollmentRequest(cfg, enrollToken, rotate);
  if (!req) return Fail(req.error());
  auto resp = enroll(*req);
  if (!resp) return Fail(resp.error());
  if (const std::string_view got = strings::TrimSpace(resp->ServerID);
      !rotate.empty() && got != rotate) {
    return Fail(fmt::format("re-enrollment returned unexpected server_id={} (expected {})",
                            strings::Clip(got), rotate));
  }

  if (auto st = storeIdentity(cfg, *resp); !st) return st;
  // Read positions and spooled batches belong to the identity they were collected under.
  if (forceEnroll || (!previous.empty() && previous != cfg.ServerID)) {
    if (auto st = resetLogState(cfg); !st) return FailWrap("reset log state", st.error());
  }
  return config::Save(configPath, cfg);
}

bool fileExists(const std::string& path) {
  StatusOr<files::FileInfo> info = files::Stat(path);
  return info && !info->isDir;
}

Status generateKey(const std::string& path) {
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(kKeyBits)));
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
  return files::CreateFileExclusive(path, *pem, kPrivateFileMode);
}

StatusOr<std::string> buildCSR(const std::string& keyPath) {
  auto read = files::ReadFile(keyPath);
  if (!read) return Fail(read.error());
  const SecretString pem(read->data(), read->size());
  OPENSSL_cleanse(read->data(), read->size());
  auto key = decodeRSAPrivateKey(pem);
  if (!key) return Fail(key.error());
  return signedRequestPEM(key->get());
}

Status resetLogState(const config::Config& cfg) {
  for (const std::string& path :
       {cfg.LogCursorPath(), cfg.LogOffsetsPath(), cfg.LogStatePath(), logSourceStatePath(cfg)}) {
    if (auto st = files::RemoveIfExists(path); !st) return st;
  }
  if (auto st = files::RemoveAll(cfg.LogSpoolDir()); !st) return st;
  return files::MakeDirs(cfg.LogSpoolDir(), kSpoolDirMode);
}

}  // namespace quillmere::agent
