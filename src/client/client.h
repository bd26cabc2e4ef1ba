// The server API client: one mutual-TLS HTTPS client built once at start-up and used for
// every call of the run, the connect-time probe, and the enrollment call, which runs
// before the agent has a client certificate and uses a plain HTTPS client of its own; with
// the agent's key and the certificate signing request that enrollment sends.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/api.h"
#include "client/errors.h"
#include "common/context.h"
#include "common/error.h"
#include "config/config.h"

namespace quillmere::client {

struct HTTPTransport;  // the libcurl handles (internal.h)
struct TLSConfig;      // the certificate, key and trust store (internal.h)
struct ProbeTLS;       // the probe's TLS context, built at its first handshake (client.cpp)
struct KeptAnswers;    // the last tagged answers of the calls that fetch (client.cpp)
template <class T>
struct KeptAnswer;  // one of them (internal.h)

// What the agent shows of a certificate: whom it names and how long it holds.
struct CertificateFacts {
  std::string subject;  // RFC 2253 form, as in CN=localhost
  std::chrono::sys_seconds notBefore{};
  std::chrono::sys_seconds notAfter{};
};

class Client {
 public:
  // Builds the client from the configuration (certificate and key from the state
  // directory, trust store from the system roots plus ServerCAPath); every call goes to the
  // configuration's ServerID, below /agent/servers/. Errors: "server url is required",
  // "load client cert: %w", "read server ca cert: %w", "parse server ca cert",
  // "parse server url: %w", "server url missing host".
  static StatusOr<Client> New(const config::Config& cfg);

  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  // The connect time in whole milliseconds: a fresh TCP connect for "http", connect plus
  // full TLS handshake (client certificate included, server verified) otherwise. Connect and
  // handshake are bounded by 15 s together, and end at once with `ctx`. Each probe makes a
  // connection of its own and touches nothing of the client's; the TLS context it shakes hands with
  // is built at the first probe and kept, and never offers a session again, so the figure is always
  // a full handshake.
  StatusOr<std::int64_t> Ping(const Context& ctx) const;
  // Ping that also hands back the server certificate its handshake verified (left as it is
  // for "http", which has none).
  StatusOr<std::int64_t> Ping(const Context& ctx, CertificateFacts* serverCertificate) const;

  // The client certificate the client presents, as New loaded it (inspect.cpp).
  CertificateFacts ClientCertificate() const;

  // The calls of the agent API. They drive the client's one connection (its libcurl handles
  // and their connection cache), so they are not const: one call at a time.
  //
  // The three fetches ask for compressed answers (their ceilings count decoded bytes) and
  // keep their last decoded answer in memory when the server tagged it (ETag): the next
  // fetch sends that tag in If-None-Match, and "304 Not Modified" to it gives the kept answer
  // again, as if its body had come once more. An answer without a tag forgets the kept one,
  // so a server that never tags gets unconditional requests; a 304 to an unconditional
  // request is the HTTPStatusError it always was.
  StatusOr<UserCAResponse> FetchUserCA(const Context& ctx);
  StatusOr<std::vector<AccountAccess>> FetchAccountAccess(const Context& ctx);
  Status SendSyncReport(const Context& ctx, const SyncReportRequest& report);
  StatusOr<std::vector<LogSourceConfig>> FetchLogConfig(const Context& ctx);
  // Sends the already encoded batch unchanged, or gzip-compressed with "Content-Encoding:
  // gzip" when the configuration's log_compression says "gzip".
  Status SendLogBatch(const Context& ctx, std::string_view payload);
  Status UpdateHost(const Context& ctx, const HeartbeatRequest& reqBody);

 private:
  Client();

  struct Call;      // the messages of one call's steps and the ceiling of its answer
  struct Outgoing;  // what one request carries besides its method and path
  struct Answer;    // what exchange hands back
  // Builds, authenticates and sends one request below /agent/servers/<serverID_>; an answer
  // of 300 or higher is the HTTPStatusError itself (except a 304 to a conditional request,
  // which is Answer::notModified), a body over the call's ceiling the call's answer message
  // with "answer larger than N bytes".
  StatusOr<Answer> exchange(const Context& ctx, const Call& call, std::string method,
                            std::string_view suffix, const Outgoing& out);
  // exchange for a GET whose answer is read with `decode` (a failure there is the call's
  // answer message) and kept in `kept` by its tag, and for a POST whose answer is not read.
  template <typename T>
  StatusOr<T> get(const Context& ctx, const Call& call, std::string_view suffix,
                  StatusOr<T> (*decode)(std::string_view), KeptAnswer<T>& kept);
  Status post(const Context& ctx, const Call& call, std::string_view suffix, std::string_view body,
              bool gzipped = false);
  // Sets "Authorization: Bearer <token>" when a token is configured, replacing any value.
  void setAuth(std::vector<std::string>& headers) const;

  std::string baseURL_;
  std::unique_ptr<HTTPTransport> http_;
  std::shared_ptr<const TLSConfig> tlsCfg_;
  // Built by the first TLS probe: a cache, so a const probe may fill it.
  mutable std::unique_ptr<ProbeTLS> probeTLS_;
  std::string scheme_;
  std::string host_;
  std::string addr_;
  std::string token_;
  std::string serverID_;  // the configuration's ServerID, as it is
  std::unique_ptr<KeptAnswers> kept_;
  bool gzipLogBatches_ = false;  // log_compression "gzip"
};

// The agent's identity (identity.cpp).

// A new 2048-bit RSA key as PKCS #1 PEM ("RSA PRIVATE KEY"), mode 0600. The file must not
// exist yet: an existing key is never replaced.
Status generateKey(const std::string& path);
// A certificate signing request (CN quillmere-agent, SHA-256 with RSA) from the key at
// `keyPath`, as PEM text. A first PEM block that is not "RSA PRIVATE KEY" is
// "invalid private key".
StatusOr<std::string> buildCSR(const std::string& keyPath);

// What New reads of the identity files, and nothing else: the first certificate of agent.crt
// once agent.key is found to be its key. Errors as New's, without its prefix (inspect.cpp).
StatusOr<CertificateFacts> InspectClientCertificate(const config::Config& cfg);

// Where the server URL points, as New reads it: the scheme in lower case ("https" when
// none), the host without brackets and the port (the URL's, else 80 for http, 443).
// Errors as New's: "server url is required", "parse server url: %w", "server url missing
// host" (inspect.cpp).
struct Endpoint {
  std::string scheme;
  std::string host;
  std::string port;
};
StatusOr<Endpoint> EndpointOf(std::string_view serverURL);

// The enrollment call: POST <serverURL without trailing "/">/agent/enroll over a plain
// HTTPS client (system roots only, no client certificate, proxy variables honoured), 15 s.
StatusOr<EnrollResponse> Enroll(const Context& ctx, std::string_view serverURL,
                                const EnrollRequest& req);

}  // namespace quillmere::client
