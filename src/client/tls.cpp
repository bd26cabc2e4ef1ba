// The client's TLS material, loaded with OpenSSL at start-up so that its errors come with
// their own messages, and the libcurl hook that installs it on every connection.
#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <string>

#include "client/internal.h"
#include "common/files.h"
#include "common/strings.h"

namespace quillmere::client {
namespace {

constexpr std::string_view kPEMBegin = "-----BEGIN ";
constexpr std::string_view kCertificateBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kCertificateEnd = "-----END CERTIFICATE-----";
constexpr std::string_view kPEMSpace = " \t\r\n";

// Every PEM certificate of `pem`, in file order; other blocks and text between blocks are
// skipped, as are blocks that do not parse.
std::vector<X509Ptr> readPEMCertificates(std::string_view pem) {
  std::vector<X509Ptr> certs;
  BioPtr bio = memoryBio(pem);
  if (!bio) return certs;
  for (;;) {
    PEMBlock block;
    if (!block.read(bio.get())) break;
    if (!block.isPlainCertificate()) continue;
    const unsigned char* p = block.data;
    if (X509* cert = d2i_X509(nullptr, &p, block.length)) certs.emplace_back(cert);
  }
  ERR_clear_error();  // the end of the input reads as an error
  return certs;
}

// The certificate of a text that is one plain PEM certificate block, its DER read to the
// last byte; null otherwise.
X509Ptr parseCertificateBlock(std::string_view text) {
  BioPtr bio = memoryBio(text);
  PEMBlock block;
  if (!bio || !block.read(bio.get()) || !block.isPlainCertificate()) return nullptr;
  const unsigned char* p = block.data;
  X509Ptr cert(d2i_X509(nullptr, &p, block.length));
  if (cert && p != block.data + block.length) cert.reset();
  return cert;
}

bool endsLine(std::string_view rest, std::size_t at) {
  return at < rest.size() && (rest[at] == '\n' || rest[at] == '\r');
}

EvpPkeyPtr readPEMPrivateKey(std::string_view pem) {
  BioPtr bio = memoryBio(pem);
  if (!bio) return nullptr;
  EvpPkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  return key;
}

// The settings every TLS context of the client gets: TLS 1.2 at least, the one trust store,
// the peer verified, and the client certificate with its chain and key.
bool configureContext(SSL_CTX* ctx, const TLSConfig& tls) {
  bool ok = SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1;
  SSL_CTX_set1_cert_store(ctx, tls.store.get());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (tls.cert) {
    ok = ok && SSL_CTX_use_certificate(ctx, tls.cert.get()) == 1 &&
         SSL_CTX_use_PrivateKey(ctx, tls.key.get()) == 1;
    for (const X509Ptr& link : tls.chain) {
      ok = ok && SSL_CTX_add1_chain_cert(ctx, link.get()) == 1;
    }
  }
  ERR_clear_error();
  return ok;
}

CURLcode installTLS(CURL*, void* sslCtx, void* userData) {
  const bool ok =
      configureContext(static_cast<SSL_CTX*>(sslCtx), *static_cast<const TLSConfig*>(userData));
  return ok ? CURLE_OK : CURLE_SSL_CERTPROBLEM;
}

bool isIPLiteral(const std::string& host) {
  std::array<unsigned char, 16> address{};
  return ::inet_pton(AF_INET, host.c_str(), address.data()) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), address.data()) == 1;
}

// The server name sent (for a DNS name) and checked against the certificate, as libcurl does
// for the client's requests: no partial wildcards, an IP literal against the IP addresses.
bool expectServer(SSL* ssl, const std::string& host) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (isIPLiteral(host)) return X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
}

// Why the handshake failed, in libcurl's words for the client's own connections: the
// verification result when that was it, else OpenSSL's last error.
std::string handshakeFailure(SSL* ssl) {
  const long verified = SSL_get_verify_result(ssl);
  std::string text;
  if (const unsigned long code = ERR_peek_last_error(); code != 0) {
    std::array<char, 256> buffer{};
    ERR_error_string_n(code, buffer.data(), buffer.size());
    text = buffer.data();
  }
  ERR_clear_error();
  if (verified != X509_V_OK) {
    return "SSL certificate problem: " + std::string(X509_verify_cert_error_string(verified));
  }
  return "OpenSSL SSL_connect: " + (text.empty() ? std::string("connection closed") : text);
}

enum class Wait { Ready, TimedOut, Stopped };

// Waits until `fd` is ready for what OpenSSL wants next, at most until `deadline`, and no
// longer than `ctx` runs. A signal only interrupts the wait: what is left of the time limit
// is counted anew from the deadline, never started again.
Wait waitFor(const Context& ctx, int fd, int sslError,
             std::chrono::steady_clock::time_point deadline) {
  std::array<pollfd, 2> p{
      {{.fd = fd,
        .events = static_cast<short>(sslError == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT),
        .revents = 0},
       {.fd = ctx.fd(), .events = POLLIN, .revents = 0}}};
  for (;;) {
    if (ctx.done()) return Wait::Stopped;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Wait::TimedOut;
    const int rc = ::poll(p.data(), p.size(), static_cast<int>(left.count()));
    if (rc < 0 && errno != EINTR) return Wait::TimedOut;
    if (rc > 0 && p[0].revents != 0) return Wait::Ready;
  }
}

}  // namespace

BioPtr memoryBio(std::string_view data) {
  if (data.size() > INT_MAX) return nullptr;
  return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

PEMBlock::~PEMBlock() {
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_clear_free(data, static_cast<std::size_t>(length > 0 ? length : 0));
}

bool PEMBlock::read(BIO* bio) { return PEM_read_bio(bio, &name, &header, &data, &length) == 1; }

bool PEMBlock::isPlainCertificate() const {
  return std::strcmp(name, PEM_STRING_X509) == 0 && header[0] == '\0';
}

X509StorePtr systemTrustStore() {
  X509StorePtr store(X509_STORE_new());
  if (store && X509_STORE_set_default_paths(store.get()) != 1) store.reset(X509_STORE_new());
  ERR_clear_error();
  if (store) X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
  return store;
}

StatusOr<std::vector<X509Ptr>> readCertificateBlocks(std::string_view pem) {
  const auto refuse = [](std::string text) { return Fail(Error(std::move(text), Errc::Decode)); };
  if (pem.find(kPEMBegin) == std::string_view::npos) return refuse("not PEM");
  std::vector<X509Ptr> certs;
  std::size_t at = pem.find_first_not_of(kPEMSpace);
  while (at != std::string_view::npos) {
    const std::string_view rest = pem.substr(at);
    const std::string where = " at byte " + std::to_string(at);
    if (!strings::HasPrefix(rest, kPEMBegin)) return refuse("text outside the PEM blocks" + where);
    if (!strings::HasPrefix(rest, kCertificateBegin) || !endsLine(rest, kCertificateBegin.size())) {
      return refuse("a PEM block" + where + " is not a certificate");
    }
    const std::size_t end = rest.find(kCertificateEnd);
    if (end == std::string_view::npos) return refuse("unterminated PEM block" + where);
    const std::size_t length = end + kCertificateEnd.size();
    X509Ptr cert = parseCertificateBlock(rest.substr(0, length));
    ERR_clear_error();
    if (!cert) return refuse("the certificate" + where + " does not parse");
    certs.push_back(std::move(cert));
    at = pem.find_first_not_of(kPEMSpace, at + length);
  }
  return certs;
}

int addPEMCertificates(X509_STORE* store, std::string_view pem) {
  int added = 0;
  for (const X509Ptr& cert : readPEMCertificates(pem)) {
    if (X509_STORE_add_cert(store, cert.get()) == 1) ++added;
  }
  ERR_clear_error();
  return added;
}

Status loadClientCertificate(const std::string& certPath, const std::string& keyPath,
                             TLSConfig& tls) {
  StatusOr<std::string> certPEM = files::ReadFile(certPath, files::kMaxSmallFileBytes);
  if (!certPEM) return Fail(certPEM.error());
  StatusOr<std::string> keyPEM = files::ReadFile(keyPath, files::kMaxSmallFileBytes);
  if (!keyPEM) return Fail(keyPEM.error());
  std::vector<X509Ptr> certs = readPEMCertificates(*certPEM);
  if (certs.empty()) return Fail(Error("no certificate found in " + certPath, Errc::Decode));
  EvpPkeyPtr key = readPEMPrivateKey(*keyPEM);
  if (!key) return Fail(Error("no private key found in " + keyPath, Errc::Decode));
  if (X509_check_private_key(certs.front().get(), key.get()) != 1) {
    ERR_clear_error();
    return Fail(Error("private key does not match public key", Errc::Decode));
  }
  tls.cert = std::move(certs.front());
  tls.chain.clear();
  for (std::size_t i = 1; i < certs.size(); ++i) tls.chain.push_back(std::move(certs[i]));
  tls.key = std::move(key);
  return {};
}

SSLCtxPtr newTLSContext(const TLSConfig& tls) {
  SSLCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx || !configureContext(ctx.get(), tls)) return nullptr;
  // No session is ever offered again: every handshake is a full one.
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  static constexpr unsigned char kHTTP11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_CTX_set_alpn_protos(ctx.get(), kHTTP11, sizeof kHTTP11);
  ERR_clear_error();
  return ctx;
}

Status handshakeTLS(const Context& ctx, SSL_CTX* tlsContext, int fd, const std::string& host,
                    std::chrono::steady_clock::time_point deadline,
                    CertificateFacts* serverCertificate) {
  const auto fail = [](std::string text) { return Fail(Error(std::move(text), Errc::Transport)); };
  SSLPtr ssl(SSL_new(tlsContext));
  if (!ssl || SSL_set_fd(ssl.get(), fd) != 1 || !expectServer(ssl.get(), host)) {
    ERR_clear_error();
    return fail("OpenSSL SSL_connect: cannot set up the connection");
  }
  for (;;) {
    const int rc = SSL_connect(ssl.get());
    if (rc == 1) break;
    const int error = SSL_get_error(ssl.get(), rc);
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
      return fail(handshakeFailure(ssl.get()));
    }
    const Wait wait = waitFor(ctx, fd, error, deadline);
    if (wait == Wait::Ready) continue;
    ERR_clear_error();
    if (wait == Wait::Stopped) {
      const Error stop = ctx.err().value_or(CanceledError());
      return Fail(Error(stop.text(), stop, Errc::Transport));
    }
    return fail("SSL connection timeout");
  }
  if (serverCertificate != nullptr) {
    *serverCertificate = certificateFacts(SSL_get0_peer_certificate(ssl.get()));
  }
  // What the server sent after its last handshake message (session tickets) is read first, so
  // closing does not reset the connection, and then the close is announced, as libcurl does.
  std::array<char, 32> drain{};
  (void)SSL_read(ssl.get(), drain.data(), static_cast<int>(drain.size()));
  (void)SSL_shutdown(ssl.get());
  ERR_clear_error();
  return {};
}

void applyTLS(CURL* easy, const TLSConfig* tls) {
  // libcurl's own bundle is never read: the store of `tls` is the only trust.
  curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(easy, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, installTLS);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, const_cast<TLSConfig*>(tls));
}

}  // namespace quillmere::client
