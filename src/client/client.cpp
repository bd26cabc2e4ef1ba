#include "client/client.h"

#include <chrono>
#include <optional>
#include <utility>

#include "client/internal.h"
#include "common/files.h"
#include "common/strings.h"

namespace quillmere::client {
namespace {

constexpr std::string_view kBearerPrefix = "Bearer ";

bool isSchemeChar(char c, bool first) {
  const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return letter;
  return letter || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool isDigits(std::string_view s) {
  // True for an empty string too, so "host:" is accepted and reads as a host without a port.
  return s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Characters a host part may hold as they are (besides bytes of non-ASCII characters).
bool isHostChar(char c) {
  // The cast matters where char is signed: a byte such as 0xC3 would be negative there and fail
  // the comparison.
  if (static_cast<unsigned char>(c) >= 0x80) return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:%[]").find(c) != std::string_view::npos;
}

struct ParsedHost {
  std::string host;  // without brackets
  std::string port;  // empty when none was given
};

StatusOr<ParsedHost> splitHostPort(std::string_view hostport) {
  for (char c : hostport) {
    if (!isHostChar(c)) {
      return Fail(
          Error("invalid character " + strings::Quote(std::string(1, c)) + " in host name"));
    }
  }
  ParsedHost out;
  // An IPv6 address holds colons itself, so the port is looked for only after the bracket. For
  // "[::1]:8443" `close` is 4, the rest is ":8443", the host is the 3 characters from index 1,
  // "::1", and the port is "8443".
  if (strings::HasPrefix(hostport, "[")) {
    std::size_t close = hostport.find(']');
    if (close == std::string_view::npos) return Fail("missing ']' in host");
    std::string_view rest = hostport.substr(close + 1);
    if (!rest.empty() && (rest[0] != ':' || !isDigits(rest.substr(1)))) {
      return Fail(Error("invalid port " + strings::Quote(rest) + " after host"));
    }
    out.host.assign(hostport.substr(1, close - 1));
    if (!rest.empty()) out.port.assign(rest.substr(1));
    return out;
  }
  std::size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) {
    out.host.assign(hostport);
    return out;
  }
  if (!isDigits(hostport.substr(colon + 1))) {
    return Fail(Error("invalid port " + strings::Quote(hostport.substr(colon)) + " after host"));
  }
  out.host.assign(hostport.substr(0, colon));
  out.port.assign(hostport.substr(colon + 1));
  return out;
}

// The request keeps the pointer to the body, not a copy, so the view and its text must live until
// the request is done. A null body means no body and no Content-Type. Headers are whole "Name:
// value" lines, the form setAuth searches.
HTTPRequest makeRequest(std::string method, std::string url, const std::string_view* body) {
  HTTPRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.body = body;
  if (body != nullptr) req.headers.emplace_back("Content-Type: application/json");
  return req;
}

}  // namespace

// Lets the configured token come with or without its scheme: " bearer abc " and "abc" both give
// "abc". setAuth puts the prefix back once, so leaving it in here would send it twice.
std::string normalizeAgentToken(std::string_view raw) {
  std::string_view token = strings::TrimSpace(raw);
  if (token.size() > kBearerPrefix.size() &&
      strings::EqualFold(token.substr(0, kBearerPrefix.size()), kBearerPrefix)) {
    token = strings::TrimSpace(token.substr(kBearerPrefix.size()));
  }
  return std::string(token);
}

std::string_view trimTrailingSlashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return url;
}

StatusOr<ServerAddress> parseServerAddress(std::string_view url) {
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return FailWrap("parse server url", Error("invalid control character in URL"));
    }
  }
  std::string_view rest = url.substr(0, url.find('#'));
  std::string scheme;
  // The scheme is what stands before the first colon, provided only scheme characters precede it.
  // "//host" stops at once on "/" and has no scheme. "localhost:8443" takes "localhost" as the
  // scheme, has no "//" after it, and ends as a missing host.
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == ':') {
      if (i == 0) return FailWrap("parse server url", Error("missing protocol scheme"));
      scheme = strings::ToLower(rest.substr(0, i));
      rest.remove_prefix(i + 1);
      break;
    }
    if (!isSchemeChar(rest[i], i == 0)) break;
  }
  rest = rest.substr(0, rest.find('?'));
  std::string_view authority;
  if (strings::HasPrefix(rest, "//") && (!scheme.empty() || !strings::HasPrefix(rest, "///"))) {
    authority = rest.substr(2, rest.find('/', 2) == std::string_view::npos ? std::string_view::npos
                                                                           : rest.find('/', 2) - 2);
  }
  // The last "@" ends the user part, so an "@" within that part does not spill into the host.
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  StatusOr<ParsedHost> parsed = splitHostPort(authority);
  if (!parsed) return FailWrap("parse server url", parsed.error());
  if (authority.empty()) return Fail("server url missing host");
  ServerAddress out;
  out.scheme = scheme.empty() ? "https" : scheme;
  out.host = parsed->host;
  // The URL's own port wins; otherwise "http" gets 80 and each other scheme 443, matching Ping,
  // which does a TLS handshake for all but "http".
  std::string port = !parsed->port.empty() ? parsed->port : out.scheme == "http" ? "80" : "443";
  const bool ipv6 = out.host.find(':') != std::string::npos;
  out.addr = (ipv6 ? "[" + out.host + "]" : out.host) + ":" + port;
  return out;
}

struct ProbeTLS {
  SSLCtxPtr ctx;
};

struct KeptAnswers {
  KeptAnswer<UserCAResponse> userCA;
  KeptAnswer<std::vector<AccountAccess>> accountAccess;
  KeptAnswer<std::vector<LogSourceConfig>> logConfig;
};

// Defaulted here and not in the header, where HTTPTransport and ProbeTLS are only declared:
// destroying a unique_ptr needs the complete type.
Client::Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

StatusOr<Client> Client::New(const config::Config& cfg) {
  const std::string_view url = trimTrailingSlashes(cfg.ServerURL);
  if (url.empty()) return Fail("server url is required");
  Client c;
  c.baseURL_.assign(url);
  c.token_ = normalizeAgentToken(cfg.AgentAPIToken);
  c.serverID_ = cfg.ServerID;
  c.kept_ = std::make_unique<KeptAnswers>();
  c.gzipLogBatches_ = cfg.GzipLogBatches();

  auto tls = std::make_shared<TLSConfig>();
  if (Status s = loadClientCertificate(cfg.ClientCertPath(), cfg.ClientKeyPath(), *tls); !s) {
    return FailWrap("load client cert", s.error());
  }
  tls->store = systemTrustStore();
  if (!tls->store) return Fail("out of memory building the trust store");
  if (!cfg.ServerCAPath.empty()) {
    StatusOr<std::string> pem = files::ReadFile(cfg.ServerCAPath, files::kMaxSmallFileBytes);
    if (!pem) return FailWrap("read server ca cert", pem.error());
    if (addPEMCertificates(tls->store.get(), *pem) == 0) return Fail("parse server ca cert");
  }
  c.tlsCfg_ = tls;

  ASSIGN_OR_RETURN(c.http_, HTTPTransport::Make(tls, Proxy::None));
  ASSIGN_OR_RETURN(ServerAddress address, parseServerAddress(c.baseURL_));
  c.scheme_ = std::move(address.scheme);
  c.host_ = std::move(address.host);
  c.addr_ = std::move(address.addr);
  return c;
}

void Client::setAuth(std::vector<std::string>& headers) const {
  // 14 is the length of "authorization:", and substr shortens itself for shorter lines. The
  // removal runs without a token too, so no other Authorization line is sent in that case.
  std::erase_if(headers, [](const std::string& h) {
    return strings::EqualFold(std::string_view(h).substr(0, 14), "authorization:");
  });
  if (!token_.empty()) headers.push_back("Authorization: Bearer " + token_);
}

StatusOr<std::int64_t> Client::Ping(const Context& ctx) const { return Ping(ctx, nullptr); }

StatusOr<std::int64_t> Client::Ping(const Context& ctx, CertificateFacts* serverCertificate) const {
  if (addr_.empty()) return Fail("server address not configured");
  const bool plain = scheme_ == "http";
  if (!plain && !probeTLS_) {
    // Built at the first probe and kept: a failure costs this probe only, as a connection of
    // the client would fail with the same material.
    SSLCtxPtr tlsContext = newTLSContext(*tlsCfg_);
    if (!tlsContext)
      return Fail(Error("tls handshake: cannot use the client certificate", Errc::Transport));
    probeTLS_ = std::make_unique<ProbeTLS>(ProbeTLS{.ctx = std::move(tlsContext)});
  }
  // libcurl makes the TCP connection (name resolution, address families, the time limit),
  // with handles of the probe's own, closed before the clock stops; the handshake is the
  // probe's, on the kept context.
  CurlMultiPtr multi(curl_multi_init());
  CurlEasyPtr easy(curl_easy_init());
  if (!multi || !easy) return Fail("cannot create connection probe");
  char errorBuffer[CURL_ERROR_SIZE] = {};
  CURL* h = easy.get();
  applyBaseOptions(h, "http://" + addr_ + "/", errorBuffer, Proxy::None);
  curl_easy_setopt(h, CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  // Closed at the end for the plain connect; the handshake's connection is closed with the
  // handle.
  if (plain) curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kRequestTimeout.count()));

  const auto start = std::chrono::steady_clock::now();
  {
    // Connect and handshake both wait on the run context. The connection stays with the
    // easy handle, where the handshake finds its socket, while the handle is attached (the
    // multi's connection cache takes it over at the detach).
    AttachedTransfer connect(multi.get(), h);
    StatusOr<CURLcode> result = connect.run(ctx);
    if (!result) return Fail(Error(result.error().text(), result.error(), Errc::Transport));
    if (*result != CURLE_OK) {
      return Fail(Error(curlErrorText(*result, errorBuffer), Errc::Transport));
    }
    if (!plain) {
      curl_socket_t socket = CURL_SOCKET_BAD;
      if (curl_easy_getinfo(h, CURLINFO_ACTIVESOCKET, &socket) != CURLE_OK ||
          socket == CURL_SOCKET_BAD) {
        return Fail(Error("connection probe has no socket", Errc::Transport));
      }
      // The 15 seconds bound connect and handshake together.
      Status shook = handshakeTLS(ctx, probeTLS_->ctx.get(), socket, host_, start + kRequestTimeout,
                                  serverCertificate);
      if (!shook) return Fail(shook.error());
    }
  }
  multi.reset();  // closes the connection, which the detach left in its cache
  easy.reset();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
}

// The texts are prefixes for wrapped errors, one for each step that can fail. An HTTP status error
// gets none of them.
struct Client::Call {
  std::string_view build;   // "build user ca request"
  std::string_view send;    // "fetch user ca"
  std::string_view answer;  // what a bad answer is reported as: "decode user ca"
  std::size_t maxAnswerBytes = kMaxAnswerBytes;
};

struct Client::Outgoing {
  const std::string_view* body = nullptr;  // null: none
  bool readBody = false;                   // the fetches: compressed answers welcome
  std::optional<std::string> condition;    // "If-None-Match: <tag>"
  bool gzipped = false;                    // the body is gzip: "Content-Encoding: gzip"
};

struct Client::Answer {
  std::string body;
  std::string etag;
  bool notModified = false;
};

StatusOr<Client::Answer> Client::exchange(const Context& ctx, const Call& call, std::string method,
                                          std::string_view suffix, const Outgoing& out) {
  HTTPRequest req = makeRequest(
      std::move(method), baseURL_ + "/agent/servers/" + serverID_ + std::string(suffix), out.body);
  req.maxAnswerBytes = call.maxAnswerBytes;
  req.acceptCompressed = out.readBody;
  if (out.condition) req.headers.push_back(*out.condition);
  if (out.gzipped) req.headers.emplace_back("Content-Encoding: gzip");
  if (Status s = checkRequestURL(req.url); !s) return FailWrap(call.build, s.error());
  setAuth(req.headers);
  StatusOr<HTTPResponse> response = http_->Do(ctx, req, out.readBody);
  if (!response) return FailWrap(call.send, response.error());
  if (response->statusCode == 304 && out.condition) {
    return Answer{.body = {}, .etag = {}, .notModified = true};
  }
  if (response->statusCode >= 300) {
    return Fail(MakeHTTPStatusError(static_cast<int>(response->statusCode), response->status));
  }
  if (response->tooLarge) return FailWrap(call.answer, answerTooLargeError(call.maxAnswerBytes));
  return Answer{
      .body = std::move(response->body), .etag = std::move(response->etag), .notModified = false};
}

template <typename T>
StatusOr<T> Client::get(const Context& ctx, const Call& call, std::string_view suffix,
                        StatusOr<T> (*decode)(std::string_view), KeptAnswer<T>& kept) {
  ASSIGN_OR_RETURN(const Answer answer, exchange(ctx, call, "GET", suffix,
                                                 Outgoing{.body = nullptr,
                                                          .readBody = true,
                                                          .condition = kept.conditionHeader(),
                                                          .gzipped = false}));
  if (answer.notModified) return kept.value;
  StatusOr<T> decoded = decode(answer.body);
  if (!decoded) {
    kept.forget();
    return FailWrap(call.answer, decoded.error());
  }
  kept.remember(answer.etag, *decoded);
  return decoded;
}

Status Client::post(const Context& ctx, const Call& call, std::string_view suffix,
                    std::string_view body, bool gzipped) {
  RETURN_IF_ERROR(
      exchange(ctx, call, "POST", suffix,
               Outgoing{.body = &body, .readBody = false, .condition = {}, .gzipped = gzipped}));
  return {};
}

StatusOr<UserCAResponse> Client::FetchUserCA(const Context& ctx) {
  static constexpr Call call{
      .build = "build user ca request", .send = "fetch user ca", .answer = "decode user ca"};
  StatusOr<UserCAResponse> ca = get(ctx, call, "/ssh-ca", DecodeUserCAResponse, kept_->userCA);
  if (!ca) return ca;
  if (strings::TrimSpace(ca->PublicKey).empty()) return Fail("user ca missing public key");
  return ca;
}

StatusOr<std::vector<AccountAccess>> Client::FetchAccountAccess(const Context& ctx) {
  static constexpr Call call{.build = "build account access request",
                             .send = "fetch account access",
                             .answer = "decode account access",
                             .maxAnswerBytes = kMaxAccessListBytes};
  return get(ctx, call, "/accounts", DecodeAccountAccessList, kept_->accountAccess);
}

Status Client::SendSyncReport(const Context& ctx, const SyncReportRequest& report) {
  static constexpr Call call{
      .build = "build sync report", .send = "send sync report", .answer = "send sync report"};
  // The encoded text is a temporary that lives until post returns, which is long enough because
  // post finishes the exchange before returning.
  return post(ctx, call, "/sync-report", EncodeJson(report));
}

StatusOr<std::vector<LogSourceConfig>> Client::FetchLogConfig(const Context& ctx) {
  static constexpr Call call{.build = "build log config request",
                             .send = "fetch log config",
                             .answer = "decode log config",
                             .maxAnswerBytes = kMaxLogConfigBytes};
  return get(ctx, call, "/log-config", DecodeLogSourceConfigList, kept_->logConfig);
}

Status Client::SendLogBatch(const Context& ctx, std::string_view payload) {
  static constexpr Call call{
      .build = "build log request", .send = "send log batch", .answer = "send log batch"};
  if (!gzipLogBatches_) return post(ctx, call, "/logs", payload);
  StatusOr<std::string> compressed = gzipCompress(payload);
  if (!compressed) return FailWrap(call.build, compressed.error());
  return post(ctx, call, "/logs", *compressed, true);
}

Status Client::UpdateHost(const Context& ctx, const HeartbeatRequest& reqBody) {
  static constexpr Call call{
      .build = "build host update", .send = "send host update", .answer = "send host update"};
  return post(ctx, call, "/heartbeat", EncodeJson(reqBody));
}

}  // namespace quillmere::client
