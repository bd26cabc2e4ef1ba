// Internal pieces of the client package, shared by its sources and its tests.
#pragma once

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/api.h"
#include "client/client.h"
#include "common/c_ptr.h"
#include "common/context.h"
#include "common/error.h"

namespace quillmere::client {

inline constexpr std::chrono::milliseconds kRequestTimeout{15000};

// The most an answer's body may hold: counted while it arrives, and the transfer stops
// there, so no server can make the agent buffer more. The access list and the log
// configuration have ceilings of their own; every other answer, the enrollment's included,
// has the general one.
inline constexpr std::size_t kMaxAnswerBytes = std::size_t{64} << 10;
inline constexpr std::size_t kMaxAccessListBytes = std::size_t{32} << 20;  // 100 000 users fit
inline constexpr std::size_t kMaxLogConfigBytes = std::size_t{1} << 20;

// "answer larger than N bytes": a permanent failure, for another attempt gets the same.
Error answerTooLargeError(std::size_t limit);

// The token to send: trimmed, with one leading "Bearer " (any case) removed; maybe empty.
std::string normalizeAgentToken(std::string_view raw);

// `url` without any trailing "/".
std::string_view trimTrailingSlashes(std::string_view url);

// What the client takes from the server URL: the scheme in lower case ("https" when there
// is none), the host without port or IPv6 brackets, and host and port joined for a TCP
// connect ("[2001:db8::1]:8443" for an IPv6 literal). The URL is read by the rules of
// generic URLs: without "scheme://" (a bare host name) it has no host part.
struct ServerAddress {
  std::string scheme;
  std::string host;
  std::string addr;
};
// Errors: "parse server url: %w", "server url missing host".
StatusOr<ServerAddress> parseServerAddress(std::string_view url);

// ---- TLS ------------------------------------------------------------------------------

using X509Ptr = CPtr<X509, X509_free>;
using X509ReqPtr = CPtr<X509_REQ, X509_REQ_free>;
using X509StorePtr = CPtr<X509_STORE, X509_STORE_free>;
using EvpPkeyPtr = CPtr<EVP_PKEY, EVP_PKEY_free>;
using BioPtr = CPtr<BIO, BIO_free>;
using SSLCtxPtr = CPtr<SSL_CTX, SSL_CTX_free>;
using SSLPtr = CPtr<SSL, SSL_free>;

// A read-only memory BIO over `data`; null when it is too large for OpenSSL or memory ran out.
BioPtr memoryBio(std::string_view data);

// One PEM block as OpenSSL reads it: its type, its headers and its decoded bytes. The bytes
// are wiped when the block goes: it may hold a private key.
struct PEMBlock {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;

  PEMBlock() = default;
  PEMBlock(const PEMBlock&) = delete;
  PEMBlock& operator=(const PEMBlock&) = delete;
  ~PEMBlock();

  // The next block of `bio`; text before it is skipped.
  bool read(BIO* bio);
  // A "CERTIFICATE" block without headers.
  bool isPlainCertificate() const;
};

// The TLS side of a connection, built once: the trust store and, for the API client, the
// client certificate with its chain and key. libcurl's own CA bundle is never read; the
// SSL_CTX callback installs this instead.
struct TLSConfig {
  X509StorePtr store;
  X509Ptr cert;                // null: no client certificate (enrollment)
  std::vector<X509Ptr> chain;  // the certificates after the first in the certificate file
  EvpPkeyPtr key;
};

// The system's default roots (honouring SSL_CERT_FILE / SSL_CERT_DIR); an empty store when
// they cannot be loaded. A CA file holding an intermediate serves as a trust anchor too.
X509StorePtr systemTrustStore();
// The certificates of a text made of PEM certificate blocks and nothing else but white space
// around them, in order; at least one. Errors (Errc::Decode) say what is wrong and at which
// byte, never quoting the text: "not PEM", "text outside the PEM blocks at byte N", "a PEM
// block at byte N is not a certificate", "unterminated PEM block at byte N", "the
// certificate at byte N does not parse".
StatusOr<std::vector<X509Ptr>> readCertificateBlocks(std::string_view pem);
// Adds every PEM certificate of `pem`; returns how many were added.
int addPEMCertificates(X509_STORE* store, std::string_view pem);
// Loads the certificate file (a chain; its first certificate must match the key) and key.
Status loadClientCertificate(const std::string& certPath, const std::string& keyPath,
                             TLSConfig& tls);

// Sets the options that make a libcurl handle use `tls` (trust store, client certificate,
// TLS 1.2 at least, verification on).
void applyTLS(CURL* easy, const TLSConfig* tls);

// The subject and validity of `cert` (inspect.cpp).
CertificateFacts certificateFacts(const X509* cert);

// A TLS context with the settings applyTLS gives libcurl's, for the connect-time probe, which
// builds it once and reuses it; it never offers a session again, so every handshake made with
// it is a full one. Null when OpenSSL refuses the material.
SSLCtxPtr newTLSContext(const TLSConfig& tls);
// A full TLS handshake on the connected socket `fd` (the caller's, left open), the server
// certificate verified for `host` (sent as the server name unless it is an IP literal), done
// by `deadline` unless `ctx` ends first (its error, then); then the close is announced. The facts
// of the server's certificate go to `serverCertificate` unless it is null. Errors are transport
// errors, worded as libcurl words them for the client's own connections ("SSL certificate problem:
// ...").
Status handshakeTLS(const Context& ctx, SSL_CTX* tlsContext, int fd, const std::string& host,
                    std::chrono::steady_clock::time_point deadline,
                    CertificateFacts* serverCertificate);

// ---- enrollment ------------------------------------------------------------------------

// What an enrollment answer must be before anything of it is stored: the required members
// there, a server identifier of decimal digits (white space around them aside), a client
// certificate of PEM blocks whose first certifies the key of `csrPEM`, and a CA file of PEM
// certificate blocks. Errors: "enroll response missing required fields", "enroll response
// server_id invalid: %v", "enroll response client_cert_pem invalid: %v", "enroll response
// ca_cert_pem invalid: %v".
Status checkEnrollResponse(const EnrollResponse& resp, std::string_view csrPEM);

// ---- answers kept with their tag --------------------------------------------------------

// The longest entity tag the agent keeps; a longer one counts as none.
inline constexpr std::size_t kMaxEntityTagBytes = 1024;

// The tag of an answer as the agent may send it back in If-None-Match: the header's value
// when it is 1 to kMaxEntityTagBytes visible ASCII characters, else nothing (a server's text
// goes into a request header only when it cannot change what that request says).
std::optional<std::string> keepableTag(std::string_view etag);

// The last decoded answer of a call and the tag it came with. An empty tag keeps nothing:
// the next request is unconditional, as to a server that never tags its answers.
template <class T>
struct KeptAnswer {
  std::string tag;
  T value{};

  // "If-None-Match: <tag>", or nothing when nothing is kept.
  std::optional<std::string> conditionHeader() const {
    if (tag.empty()) return std::nullopt;
    return "If-None-Match: " + tag;
  }
  // After a decoded answer: kept with its tag when it has one that may be sent back,
  // forgotten otherwise.
  void remember(std::string_view etag, const T& decoded) {
    std::optional<std::string> keep = keepableTag(etag);
    if (!keep) {
      forget();
      return;
    }
    tag = std::move(*keep);
    value = decoded;
  }
  void forget() {
    tag.clear();
    value = T{};
  }
};

// ---- compression ------------------------------------------------------------------------

// `data` as one gzip member (RFC 1952), at zlib's default level. Errors: "gzip: ...".
StatusOr<std::string> gzipCompress(std::string_view data);

// ---- HTTP -----------------------------------------------------------------------------

using CurlEasyPtr = CPtr<CURL, curl_easy_cleanup>;
using CurlMultiPtr = CPtr<CURLM, curl_multi_cleanup>;
using CurlSlistPtr = CPtr<curl_slist, curl_slist_free_all>;

struct HTTPRequest {
  std::string method;  // "GET" or "POST"
  std::string url;
  std::vector<std::string> headers;              // "Name: value"
  const std::string_view* body = nullptr;        // null: no body
  std::size_t maxAnswerBytes = kMaxAnswerBytes;  // of the decoded body
  // "Accept-Encoding: gzip", and the answer decoded as it arrives. Only for the calls whose
  // answers are read: every other request stays as it always was.
  bool acceptCompressed = false;
};

struct HTTPResponse {
  long statusCode = 0;
  std::string status;     // "503 Service Unavailable" as the last status line gave it, clipped
  std::string body;       // read only when asked for and the status is below 300
  bool tooLarge = false;  // the body went past maxAnswerBytes: the transfer stopped there
  std::string etag;       // the last answer's ETag header, blanks around it removed; maybe empty
};

enum class Proxy { None, FromEnvironment };

// One multi handle (it holds the connection cache) and one easy handle, reset and set up
// again for every request, so connections are reused across a run.
struct HTTPTransport {
  CurlMultiPtr multi;
  CurlEasyPtr easy;
  std::shared_ptr<const TLSConfig> tls;
  Proxy proxy = Proxy::None;

  static StatusOr<std::unique_ptr<HTTPTransport>> Make(std::shared_ptr<const TLSConfig> tls,
                                                       Proxy proxy);
  // Sends the request and waits for the answer, ending at once when `ctx` is cancelled.
  // A failure below the status level is a transport error (Errc::Transport) whose text
  // names the method and path; a cancellation keeps "context canceled" as its cause. A body
  // over the request's ceiling is no transport error: the answer comes back with tooLarge
  // set and its status, and without its body.
  StatusOr<HTTPResponse> Do(const Context& ctx, const HTTPRequest& req, bool readBody);
};

// The options every handle of the client gets: the URL, http and https only, the 15-second
// limit, no signals, the error buffer, and no proxy unless `proxy` says so.
void applyBaseOptions(CURL* easy, const std::string& url, char* errorBuffer, Proxy proxy);

// Checks that `url` parses as an absolute http(s) URL (the build step of a request).
Status checkRequestURL(std::string_view url);

// `easy` attached to `multi` for the object's life, so that what its transfer left (the
// connection of a CONNECT_ONLY transfer) stays with it until the detach.
class AttachedTransfer {
 public:
  AttachedTransfer(CURLM* multi, CURL* easy) noexcept;
  ~AttachedTransfer();
  AttachedTransfer(const AttachedTransfer&) = delete;
  AttachedTransfer& operator=(const AttachedTransfer&) = delete;

  // Runs the transfer, polling the context's descriptor with it. Returns the libcurl result,
  // or the cancellation error when `ctx` ends first.
  StatusOr<CURLcode> run(const Context& ctx);

 private:
  CURLM* multi_;
  CURL* easy_;
  bool attached_;
};

// One transfer of `easy` on `multi`, as AttachedTransfer::run.
StatusOr<CURLcode> driveTransfer(CURLM* multi, CURL* easy, const Context& ctx);

// A libcurl failure as text: the detail of the error buffer, else curl_easy_strerror.
std::string curlErrorText(CURLcode code, const char* errorBuffer);

}  // namespace quillmere::client
