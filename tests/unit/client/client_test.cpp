// The client against the stand-in server: real HTTPS with mutual TLS on loopback.
#include "client/client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "../common/scoped_env.h"
#include "../common/temp_dir.h"
#include "client/internal.h"
#include "common/files.h"
#include "common/strings.h"
#include "devserver_process.h"

namespace quillmere::client {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quillmere::testing::DevServerProcess;
using namespace std::chrono_literals;

constexpr const char* kServerID = "4242";

using test::TempDir;

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

using test::ScopedEnv;

// A loopback port with nothing listening on it.
int closedPort() {
  const files::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "no free loopback port: " << std::strerror(errno);
  }
  return ntohs(addr.sin_port);
}

// A PEM certificate request for a fresh RSA key, as enrollment makes one.
std::string makeCSR() {
  const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), EVP_PKEY_free);
  const std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req(X509_REQ_new(), X509_REQ_free);
  const std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!key || !req || !bio || X509_REQ_set_pubkey(req.get(), key.get()) != 1 ||
      X509_REQ_sign(req.get(), key.get(), EVP_sha256()) <= 0 ||
      PEM_write_bio_X509_REQ(bio.get(), req.get()) != 1) {
    ADD_FAILURE() << "cannot make a certificate request";
    return "";
  }
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

// One stand-in server and an issued client certificate for every test of a suite.
struct ServerSetup {
  explicit ServerSetup(const std::vector<std::string>& args) : server(args) {
    server.issueClientCert(state.path(), kServerID);
  }
  config::Config config(std::string token = "") const {
    config::Config cfg;
    cfg.ServerURL = server.url() + "/";
    cfg.ServerID = kServerID;
    cfg.StateDir = state.path();
    cfg.ServerCAPath = server.caFile();
    cfg.AgentAPIToken = std::move(token);
    return cfg;
  }
  Client client(std::string token = "") const {
    StatusOr<Client> c = Client::New(config(std::move(token)));
    if (!c) throw std::runtime_error(c.error().text());
    return std::move(*c);
  }
  std::string path(const std::string& suffix) const {
    return std::string("/agent/servers/") + kServerID + suffix;
  }

  TempDir state;
  mutable DevServerProcess server;
};

class ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Proxies from the environment must not apply to these loopback tests.
    for (const char* name :
         {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
      unsetenv(name);
    }
    withToken = new ServerSetup({"--agent-api-token", "api-secret"});
    plain = new ServerSetup({});
  }
  static void TearDownTestSuite() {
    delete withToken;
    delete plain;
  }
  void SetUp() override {
    withToken->server.clear();
    plain->server.clear();
  }

  static ServerSetup* withToken;
  static ServerSetup* plain;
};
ServerSetup* ClientTest::withToken = nullptr;
ServerSetup* ClientTest::plain = nullptr;

json only(const std::vector<json>& requests) {
  if (requests.size() != 1) throw std::runtime_error("expected one request");
  return requests.front();
}

TEST_F(ClientTest, RoundOfCallsOnOneConnectionWithBearerAndExactBodies) {
  ServerSetup& s = *withToken;
  const json before = s.server.stats();
  Client client = s.client("  bearer api-secret ");
  Context ctx;

  HeartbeatRequest hb{.Host = "web-1", .IPv4 = "192.0.2.1", .IPv6 = "", .PingMs = 0};
  SyncReportRequest report;
  report.AppliedCount = 1;
  report.Accounts = {{.UserID = 7, .SystemUsername = "alice_7", .Present = true}};
  const std::string batch = R"([{"message":"a\u003cb"}])";

  ASSERT_TRUE(client.UpdateHost(ctx, hb));
  StatusOr<UserCAResponse> ca = client.FetchUserCA(ctx);
  ASSERT_TRUE(ca) << ca.error().text();
  EXPECT_TRUE(strings::HasPrefix(ca->PublicKey, "ssh-ed25519 "));
  StatusOr<std::vector<AccountAccess>> access = client.FetchAccountAccess(ctx);
  ASSERT_TRUE(access) << access.error().text();
  EXPECT_TRUE(access->empty());
  ASSERT_TRUE(client.SendSyncReport(ctx, report));
  StatusOr<std::vector<LogSourceConfig>> logConfig = client.FetchLogConfig(ctx);
  ASSERT_TRUE(logConfig) << logConfig.error().text();
  ASSERT_TRUE(client.SendLogBatch(ctx, batch));

  struct Want {
    const char* method;
    const char* suffix;
    std::string body;  // empty: a GET without body
  };
  const Want want[] = {
      {"POST", "/heartbeat", EncodeJson(hb)},
      {"GET", "/ssh-ca", ""},
      {"GET", "/accounts", ""},
      {"POST", "/sync-report", EncodeJson(report)},
      {"GET", "/log-config", ""},
      {"POST", "/logs", batch},
  };
  const std::vector<json> got = s.server.requests();
  ASSERT_EQ(got.size(), std::size(want));
  for (std::size_t i = 0; i < got.size(); ++i) {
    const json& r = got[i];
    SCOPED_TRACE(want[i].suffix);
    EXPECT_EQ(r["method"], want[i].method);
    EXPECT_EQ(r["path"], s.path(want[i].suffix));
    EXPECT_EQ(r["body"], want[i].body);
    EXPECT_EQ(r["client_subject"], std::string("CN=") + kServerID);
    EXPECT_EQ(r["conn_id"], got[0]["conn_id"]);
    EXPECT_EQ(DevServerProcess::header(r, "Authorization"), "Bearer api-secret");
    EXPECT_EQ(DevServerProcess::header(r, "Expect"), std::nullopt);
    if (want[i].body.empty()) {
      EXPECT_EQ(DevServerProcess::header(r, "Content-Type"), std::nullopt);
      EXPECT_EQ(DevServerProcess::header(r, "Content-Length"), std::nullopt);
    } else {
      EXPECT_EQ(DevServerProcess::header(r, "Content-Type"), "application/json");
      EXPECT_EQ(DevServerProcess::header(r, "Content-Length"), std::to_string(want[i].body.size()));
    }
  }
  const json afterRound = s.server.stats();
  EXPECT_EQ(afterRound["connections"].get<int>() - before["connections"].get<int>(), 1);
  EXPECT_EQ(afterRound["handshakes"].get<int>() - before["handshakes"].get<int>(), 1);
  const int connections = afterRound["connections"].get<int>();
  const int handshakes = afterRound["handshakes"].get<int>();

  // Ping makes a connection and handshake of its own and leaves the pooled one alone.
  StatusOr<std::int64_t> ping = client.Ping(ctx);
  ASSERT_TRUE(ping) << ping.error().text();
  EXPECT_GE(*ping, 0);
  EXPECT_EQ(s.server.awaitStat("connections", connections + 1), connections + 1);
  EXPECT_EQ(s.server.awaitStat("handshakes", handshakes + 1), handshakes + 1);
  ASSERT_TRUE(client.FetchUserCA(ctx));
  EXPECT_EQ(s.server.requests().back()["conn_id"], got[0]["conn_id"]);
}

TEST_F(ClientTest, LargeBodyIsSentWithoutExpectContinue) {
  Client client = plain->client();
  Context ctx;
  const std::string payload = "[" + std::string(2 << 20, ' ') + "]";
  ASSERT_TRUE(client.SendLogBatch(ctx, payload));
  const json r = only(plain->server.requests());
  EXPECT_EQ(r["body"].get<std::string>().size(), payload.size());
  EXPECT_EQ(DevServerProcess::header(r, "Expect"), std::nullopt);
}

TEST_F(ClientTest, NoAuthorizationHeaderWithoutToken) {
  for (const char* token : {"", "   "}) {
    plain->server.clear();
    Client client = plain->client(token);
    Context ctx;
    ASSERT_TRUE(client.UpdateHost(ctx, {}));
    ASSERT_TRUE(client.FetchUserCA(ctx));
    for (const json& r : plain->server.requests()) {
      EXPECT_EQ(DevServerProcess::header(r, "Authorization"), std::nullopt) << token;
    }
  }
  // The server's bearer check is real: without the token it refuses.
  Client client = withToken->client();
  Context ctx;
  StatusOr<UserCAResponse> refused = client.FetchUserCA(ctx);
  ASSERT_FALSE(refused);
  ASSERT_NE(refused.error().find<HTTPStatusError>(), nullptr);
  EXPECT_EQ(refused.error().find<HTTPStatusError>()->StatusCode, 401);
}

TEST_F(ClientTest, ApiPrefixIsPartOfTheBaseURL) {
  config::Config cfg = plain->config();
  cfg.ServerURL = plain->server.url() + "/api/v1///";
  StatusOr<Client> client = Client::New(cfg);
  ASSERT_TRUE(client) << client.error().text();
  Context ctx;
  ASSERT_TRUE(client->FetchAccountAccess(ctx));
  EXPECT_EQ(only(plain->server.requests())["path"],
            std::string("/api/v1/agent/servers/") + kServerID + "/accounts");
}

TEST_F(ClientTest, StatusErrorsKeepTheReasonPhraseAsSent) {
  struct Case {
    json step;
    int code;
    const char* status;
    bool retriable;
  };
  const Case cases[] = {
      {{{"status", 301}, {"reason", "Moved Permanently"}, {"headers", {{"Location", "/x"}}}},
       301,
       "301 Moved Permanently",
       false},
      {{{"status", 401}, {"reason", "Unauthorized"}}, 401, "401 Unauthorized", false},
      {{{"status", 404}, {"reason", "Not Found"}}, 404, "404 Not Found", true},
      {{{"status", 503}, {"reason", "Service Unavailable"}}, 503, "503 Service Unavailable", true},
      {{{"status", 503}, {"reason", "Back  Soon"}}, 503, "503 Back  Soon", true},
      {{{"status", 503}, {"reason", "After Continue"}, {"informational", {{100, "Continue"}}}},
       503,
       "503 After Continue",
       true},
  };
  Client client = plain->client();
  Context ctx;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    plain->server.script(plain->path("/ssh-ca"), json::array({c.step}));
    plain->server.script(plain->path("/logs"), json::array({c.step}));
    StatusOr<UserCAResponse> fetched = client.FetchUserCA(ctx);
    Status sent = client.SendLogBatch(ctx, "[]");
    for (const Error* err : {&fetched.error(), &sent.error()}) {
      const HTTPStatusError* status = err->find<HTTPStatusError>();
      ASSERT_NE(status, nullptr) << err->text();
      EXPECT_EQ(status->StatusCode, c.code);
      EXPECT_EQ(status->Status, c.status);
      EXPECT_EQ(err->text(), std::string("remote status ") + c.status);  // not wrapped
      EXPECT_EQ(IsRetriable(*err), c.retriable);
    }
  }
  // The connection survives failed statuses: every answer came over the first one.
  const std::vector<json> requests = plain->server.requests();
  for (const json& r : requests) EXPECT_EQ(r["conn_id"], requests[0]["conn_id"]);
}

TEST_F(ClientTest, SuccessStatusesBelow300) {
  Client client = plain->client();
  Context ctx;
  plain->server.script(plain->path("/heartbeat"),
                       json::array({{{"status", 204}, {"reason", "No Content"}}}));
  EXPECT_TRUE(client.UpdateHost(ctx, {}));
  plain->server.script(plain->path("/sync-report"),
                       json::array({{{"status", 299}, {"reason", "Odd"}, {"body", "junk"}}}));
  EXPECT_TRUE(client.SendSyncReport(ctx, {}));
}

TEST_F(ClientTest, BadAnswersGiveTheCallsDecodeAndCheckMessages) {
  struct Case {
    const char* suffix;
    std::string body;
    std::string wantPrefix;  // the whole text when `exact`
    bool exact;
    bool decodeKind;
  };
  const Case cases[] = {
      {"/ssh-ca", "", "decode user ca: unexpected end of JSON input", true, true},
      {"/ssh-ca", "<html>", "decode user ca: ", false, true},
      {"/ssh-ca", R"({"public_key":"ssh-ed25519 A)", "decode user ca: ", false, true},
      {"/ssh-ca", R"({"public_key":5})", "decode user ca: ", false, true},
      {"/ssh-ca", R"([])", "decode user ca: ", false, true},
      {"/ssh-ca", R"({"public_key":" \t\n"})", "user ca missing public key", true, false},
      {"/ssh-ca", R"({"fingerprint":"SHA256:x"})", "user ca missing public key", true, false},
      {"/accounts", "", "decode account access: unexpected end of JSON input", true, true},
      {"/accounts", R"({"user_id":1})", "decode account access: ", false, true},
      {"/accounts", R"([{"user_id":"1"}])", "decode account access: ", false, true},
      {"/log-config", "[{", "decode log config: ", false, true},
      {"/log-config", R"([{"include_matches":[]}])", "decode log config: ", false, true},
  };
  Client client = plain->client();
  Context ctx;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.suffix) + " " + c.body);
    plain->server.script(plain->path(c.suffix), json::array({{{"status", 200}, {"body", c.body}}}));
    std::optional<Error> err;
    if (std::string_view(c.suffix) == "/ssh-ca") {
      StatusOr<UserCAResponse> r = client.FetchUserCA(ctx);
      ASSERT_FALSE(r);
      err = r.error();
    } else if (std::string_view(c.suffix) == "/accounts") {
      StatusOr<std::vector<AccountAccess>> r = client.FetchAccountAccess(ctx);
      ASSERT_FALSE(r);
      err = r.error();
    } else {
      StatusOr<std::vector<LogSourceConfig>> r = client.FetchLogConfig(ctx);
      ASSERT_FALSE(r);
      err = r.error();
    }
    if (c.exact) {
      EXPECT_EQ(err->text(), c.wantPrefix);
    } else {
      EXPECT_TRUE(strings::HasPrefix(err->text(), c.wantPrefix)) << err->text();
    }
    EXPECT_EQ(err->is(Errc::Decode), c.decodeKind) << err->text();
    EXPECT_FALSE(IsRetriable(*err));
  }
}

// ---- answer ceilings ------------------------------------------------------------------

template <class T>
std::optional<Error> failureOf(const std::expected<T, Error>& r) {
  if (r) return std::nullopt;
  return r.error();
}

// A stand-in server step whose body is `head`, `count` blanks and `tail` (without `count`:
// blanks for ever), sent chunked or with its length.
json streamStep(std::string_view head, std::string_view tail, std::optional<std::size_t> count,
                bool chunked) {
  json stream = {{"head", head}, {"repeat", " "}, {"tail", tail}, {"chunked", chunked}};
  if (count) stream["count"] = *count;
  return {{"stream", stream}};
}

struct CeilingCase {
  const char* suffix;
  std::size_t limit;
  const char* message;     // what the call's answer failures are prefixed with
  std::string head, tail;  // a valid answer that blanks inside keep valid
  std::function<std::optional<Error>(Client&, const Context&)> call;
};

const CeilingCase kCeilings[] = {
    {"/ssh-ca", 65536, "decode user ca", R"({"public_key":"ssh-ed25519 AAAA")", "}",
     [](Client& c, const Context& ctx) { return failureOf(c.FetchUserCA(ctx)); }},
    {"/accounts", 33554432, "decode account access", "[", "]",
     [](Client& c, const Context& ctx) { return failureOf(c.FetchAccountAccess(ctx)); }},
    {"/log-config", 1048576, "decode log config", "[", "]",
     [](Client& c, const Context& ctx) { return failureOf(c.FetchLogConfig(ctx)); }},
    {"/sync-report", 65536, "send sync report", "{", "}",
     [](Client& c, const Context& ctx) { return failureOf(c.SendSyncReport(ctx, {})); }},
    {"/logs", 65536, "send log batch", "{", "}",
     [](Client& c, const Context& ctx) { return failureOf(c.SendLogBatch(ctx, "[]")); }},
    {"/heartbeat", 65536, "send host update", "{", "}",
     [](Client& c, const Context& ctx) { return failureOf(c.UpdateHost(ctx, {})); }},
};

TEST_F(ClientTest, AnswersOverTheirCeilingFailPermanentlyWhileReceiving) {
  Client client = plain->client();
  Context ctx;
  for (const CeilingCase& c : kCeilings) {
    SCOPED_TRACE(c.suffix);
    const std::size_t fill = c.limit - c.head.size() - c.tail.size();
    struct Answer {
      const char* name;
      json step;
      bool fits;
    };
    const Answer answers[] = {
        {"endless chunks", streamStep(c.head, c.tail, std::nullopt, true), false},
        {"one byte over, with its length", streamStep(c.head, c.tail, fill + 1, false), false},
        {"one byte over, chunked", streamStep(c.head, c.tail, fill + 1, true), false},
        {"at the ceiling, with its length", streamStep(c.head, c.tail, fill, false), true},
        {"at the ceiling, chunked", streamStep(c.head, c.tail, fill, true), true},
    };
    for (const Answer& a : answers) {
      SCOPED_TRACE(a.name);
      plain->server.script(plain->path(c.suffix), json::array({a.step}));
      const std::optional<Error> err = c.call(client, ctx);
      if (a.fits) {
        EXPECT_FALSE(err) << err->text();
        continue;
      }
      ASSERT_TRUE(err);
      EXPECT_EQ(err->text(), std::string(c.message) + ": answer larger than " +
                                 std::to_string(c.limit) + " bytes");
      EXPECT_FALSE(IsRetriable(*err));
      EXPECT_FALSE(err->is(Errc::Transport));
    }
  }
}

// A small compressed body that decodes past the ceiling is cut there, while it decodes: the
// ceilings count what the agent would have to hold, not what came over the wire.
TEST_F(ClientTest, CompressedAnswersAreDecodedAndTheirCeilingCountsDecodedBytes) {
  Client client = plain->client();
  Context ctx;
  for (const CeilingCase& c : kCeilings) {
    if (std::string_view(c.message).starts_with("send")) continue;  // answers never read
    SCOPED_TRACE(c.suffix);
    const std::size_t fill = c.limit - c.head.size() - c.tail.size();
    auto gzipStep = [&](std::size_t count) {
      return json{
          {"gzip_stream", {{"head", c.head}, {"repeat", " "}, {"count", count}, {"tail", c.tail}}}};
    };
    plain->server.script(plain->path(c.suffix), json::array({gzipStep(fill)}));
    const std::optional<Error> fits = c.call(client, ctx);
    EXPECT_FALSE(fits) << fits->text();
    // About 2 MiB on the wire, 2 GiB decoded.
    plain->server.script(plain->path(c.suffix), json::array({gzipStep(std::size_t{2} << 30)}));
    const std::optional<Error> bomb = c.call(client, ctx);
    ASSERT_TRUE(bomb);
    EXPECT_EQ(bomb->text(), std::string(c.message) + ": answer larger than " +
                                std::to_string(c.limit) + " bytes");
    EXPECT_FALSE(IsRetriable(*bomb));
  }
}

TEST_F(ClientTest, OnlyTheFetchesAskForCompressedAnswers) {
  Client client = plain->client();
  Context ctx;
  ASSERT_TRUE(client.UpdateHost(ctx, {}));
  ASSERT_TRUE(client.FetchUserCA(ctx));
  ASSERT_TRUE(client.FetchAccountAccess(ctx));
  ASSERT_TRUE(client.SendSyncReport(ctx, {}));
  ASSERT_TRUE(client.FetchLogConfig(ctx));
  ASSERT_TRUE(client.SendLogBatch(ctx, "[]"));
  const std::vector<json> got = plain->server.requests();
  ASSERT_EQ(got.size(), 6u);
  for (const json& r : got) {
    SCOPED_TRACE(r["path"].get<std::string>());
    const bool fetch = r["method"] == "GET";
    EXPECT_EQ(DevServerProcess::header(r, "Accept-Encoding"),
              fetch ? std::optional<std::string>("gzip") : std::nullopt);
    EXPECT_EQ(DevServerProcess::header(r, "Content-Encoding"), std::nullopt);
    EXPECT_EQ(DevServerProcess::header(r, "If-None-Match"), std::nullopt);
  }
}

// ---- answers kept with their tag ---------------------------------------------------------

// One fetch of the three, for the tables below: its path, a valid answer, another valid
// answer, and the call giving what it decoded as text to compare.
struct FetchCase {
  const char* suffix;
  const char* message;  // what a bad answer is reported as
  std::string first, second;
  std::string firstShown;  // what the call gives for `first`
  std::function<StatusOr<std::string>(Client&, const Context&)> call;
};

template <class T>
StatusOr<std::string> shown(const StatusOr<T>& r, std::string (*show)(const T&)) {
  if (!r) return Fail(r.error());
  return show(*r);
}

std::string showCA(const UserCAResponse& ca) { return ca.PublicKey + "|" + ca.Fingerprint; }
std::string showAccess(const std::vector<AccountAccess>& list) {
  std::string out;
  for (const AccountAccess& a : list) out += std::to_string(a.UserID) + a.SystemUsername + ";";
  return out;
}
std::string showSources(const std::vector<LogSourceConfig>& list) {
  std::string out;
  for (const LogSourceConfig& s : list) out += s.Kind + ":" + s.Name + ";";
  return out;
}

const FetchCase kFetches[] = {
    {"/ssh-ca", "decode user ca", R"({"public_key":"ssh-ed25519 AAAA1","fingerprint":"f1"})",
     R"({"public_key":"ssh-ed25519 AAAA2"})", "ssh-ed25519 AAAA1|f1",
     [](Client& c, const Context& ctx) { return shown(c.FetchUserCA(ctx), showCA); }},
    {"/accounts", "decode account access", R"([{"user_id":7,"system_username":"alice_7"}])",
     R"([{"user_id":8,"system_username":"bob_8"},{"user_id":9}])", "7alice_7;",
     [](Client& c, const Context& ctx) { return shown(c.FetchAccountAccess(ctx), showAccess); }},
    {"/log-config", "decode log config", R"([{"kind":"journal","name":"auth"}])",
     R"([{"kind":"file","name":"/var/log/x"}])", "journal:auth;",
     [](Client& c, const Context& ctx) { return shown(c.FetchLogConfig(ctx), showSources); }},
};

json answer(const std::string& body, std::optional<std::string> etag = std::nullopt) {
  json step = {{"status", 200}, {"body", body}};
  if (etag) step["headers"] = {{"ETag", *etag}};
  return step;
}
const json kNotModified = {{"status", 304}, {"reason", "Not Modified"}};

TEST_F(ClientTest, ATaggedAnswerIsKeptAndA304GivesItAgain) {
  for (const FetchCase& f : kFetches) {
    SCOPED_TRACE(f.suffix);
    plain->server.clear();
    Client client = plain->client();
    Context ctx;
    plain->server.script(plain->path(f.suffix),
                         json::array({answer(f.first, R"("t1")"), kNotModified, kNotModified,
                                      answer(f.second, R"(W/"t2")"), kNotModified, answer(f.first),
                                      answer(f.second)}));
    // The kept answer of the first, given again twice; then a new tagged answer replaces
    // it; an untagged one forgets it, so the last request is unconditional again.
    const std::vector<std::optional<std::string>> sentTags = {
        std::nullopt, R"("t1")", R"("t1")", R"("t1")", R"(W/"t2")", R"(W/"t2")", std::nullopt};
    std::vector<std::string> results;
    for (std::size_t i = 0; i < sentTags.size(); ++i) {
      StatusOr<std::string> got = f.call(client, ctx);
      ASSERT_TRUE(got) << i << ": " << got.error().text();
      results.push_back(*got);
    }
    EXPECT_EQ(results[0], f.firstShown);
    EXPECT_EQ(results[1], results[0]);
    EXPECT_EQ(results[2], results[0]);
    EXPECT_NE(results[3], results[0]);
    EXPECT_EQ(results[4], results[3]);
    EXPECT_EQ(results[5], results[0]);
    EXPECT_EQ(results[6], results[3]);
    const std::vector<json> got = plain->server.requests(plain->path(f.suffix));
    ASSERT_EQ(got.size(), sentTags.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(DevServerProcess::header(got[i], "If-None-Match"), sentTags[i]) << i;
    }
  }
}

TEST_F(ClientTest, A304WithoutAKeptAnswerIsAnErrorOfTheCall) {
  for (const FetchCase& f : kFetches) {
    SCOPED_TRACE(f.suffix);
    Client client = plain->client();  // a fresh client: a restarted agent
    Context ctx;
    plain->server.script(plain->path(f.suffix), json::array({kNotModified}));
    StatusOr<std::string> got = f.call(client, ctx);
    ASSERT_FALSE(got);
    const HTTPStatusError* status = got.error().find<HTTPStatusError>();
    ASSERT_NE(status, nullptr) << got.error().text();
    EXPECT_EQ(status->StatusCode, 304);
    EXPECT_EQ(got.error().text(), "remote status 304 Not Modified");
    EXPECT_FALSE(IsRetriable(got.error()));
  }
}

TEST_F(ClientTest, AFailedFetchKeepsTheAnswerAndABadOneForgetsIt) {
  for (const FetchCase& f : kFetches) {
    SCOPED_TRACE(f.suffix);
    plain->server.clear();
    Client client = plain->client();
    Context ctx;
    plain->server.script(plain->path(f.suffix), json::array({answer(f.first, R"("t1")"),
                                                             {{"status", 503}, {"reason", "Busy"}},
                                                             kNotModified,
                                                             answer("{not json", R"("t2")"),
                                                             answer(f.first)}));
    StatusOr<std::string> first = f.call(client, ctx);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_FALSE(f.call(client, ctx));  // 503: the kept answer stays
    StatusOr<std::string> again = f.call(client, ctx);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(*again, *first);
    StatusOr<std::string> bad = f.call(client, ctx);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().text().starts_with(std::string(f.message) + ": "))
        << bad.error().text();
    ASSERT_TRUE(f.call(client, ctx));
    const std::vector<json> got = plain->server.requests(plain->path(f.suffix));
    ASSERT_EQ(got.size(), 5u);
    const std::optional<std::string> sent[] = {std::nullopt, R"("t1")", R"("t1")", R"("t1")",
                                               std::nullopt};
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(DevServerProcess::header(got[i], "If-None-Match"), sent[i]) << i;
    }
  }
}

TEST_F(ClientTest, ATagThatCannotBeSentBackIsNotKept) {
  Client client = plain->client();
  Context ctx;
  const FetchCase& f = kFetches[1];
  plain->server.script(plain->path(f.suffix),
                       json::array({answer(f.first, "\"a b\""), answer(f.first)}));
  ASSERT_TRUE(f.call(client, ctx));
  ASSERT_TRUE(f.call(client, ctx));
  const std::vector<json> got = plain->server.requests(plain->path(f.suffix));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(DevServerProcess::header(got[1], "If-None-Match"), std::nullopt);
}

TEST_F(ClientTest, FailedStatusWithAnEndlessBodyKeepsItsStatus) {
  Client client = plain->client();
  Context ctx;
  json step = streamStep("", "", std::nullopt, true);
  step["status"] = 503;
  step["reason"] = "Busy";
  for (const char* suffix : {"/accounts", "/logs"}) {
    SCOPED_TRACE(suffix);
    plain->server.script(plain->path(suffix), json::array({step}));
    const CeilingCase& c = *std::find_if(std::begin(kCeilings), std::end(kCeilings),
                                         [&](const CeilingCase& k) { return k.suffix == suffix; });
    const std::optional<Error> err = c.call(client, ctx);
    ASSERT_TRUE(err);
    const HTTPStatusError* status = err->find<HTTPStatusError>();
    ASSERT_NE(status, nullptr) << err->text();
    EXPECT_EQ(status->Status, "503 Busy");
    EXPECT_TRUE(IsRetriable(*err));
  }
}

TEST_F(ClientTest, LongReasonPhraseIsCitedClipped) {
  Client client = plain->client();
  Context ctx;
  const std::string reason(5000, 'r');
  plain->server.script(plain->path("/ssh-ca"),
                       json::array({{{"status", 503}, {"reason", reason}}}));
  StatusOr<UserCAResponse> r = client.FetchUserCA(ctx);
  ASSERT_FALSE(r);
  const HTTPStatusError* status = r.error().find<HTTPStatusError>();
  ASSERT_NE(status, nullptr) << r.error().text();
  EXPECT_EQ(status->StatusCode, 503);
  EXPECT_EQ(status->Status, strings::Clip("503 " + reason));
  EXPECT_LT(r.error().text().size(), 320u);
  EXPECT_TRUE(IsRetriable(r.error()));
}

TEST_F(ClientTest, AnswersReadAsSent) {
  Client client = plain->client();
  Context ctx;
  plain->server.script(
      plain->path("/ssh-ca"),
      json::array({{{"status", 200}, {"body", R"({"Public_Key":"  ssh-ed25519 AAAA x \n"})"}}}));
  StatusOr<UserCAResponse> ca = client.FetchUserCA(ctx);
  ASSERT_TRUE(ca) << ca.error().text();
  EXPECT_EQ(ca->PublicKey, "  ssh-ed25519 AAAA x \n");
  for (const char* body : {"null", "[]"}) {
    plain->server.script(plain->path("/log-config"),
                         json::array({{{"status", 200}, {"body", body}}}));
    StatusOr<std::vector<LogSourceConfig>> list = client.FetchLogConfig(ctx);
    ASSERT_TRUE(list) << body;
    EXPECT_TRUE(list->empty());
  }
  plain->server.command(
      {{"op", "set_accounts"},
       {"value",
        json::array({{{"user_id", 7}, {"system_username", "alice_7"}, {"extra", {1, 2}}}})}});
  StatusOr<std::vector<AccountAccess>> access = client.FetchAccountAccess(ctx);
  ASSERT_TRUE(access) << access.error().text();
  ASSERT_EQ(access->size(), 1u);
  EXPECT_EQ((*access)[0].UserID, 7);
  EXPECT_EQ((*access)[0].SystemUsername, "alice_7");
  plain->server.command({{"op", "set_accounts"}, {"value", json::array()}});
}

TEST_F(ClientTest, UntrustedServerIsARetriableTransportError) {
  config::Config cfg = plain->config();
  cfg.ServerCAPath.clear();  // only the (empty) system store is left
  TempDir empty;
  ScopedEnv file("SSL_CERT_FILE", (empty / "none.pem").c_str());
  ScopedEnv dir("SSL_CERT_DIR", empty.path().c_str());
  StatusOr<Client> client = Client::New(cfg);
  ASSERT_TRUE(client) << client.error().text();
  Context ctx;
  StatusOr<UserCAResponse> r = client->FetchUserCA(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(
      strings::HasPrefix(r.error().text(), "fetch user ca: GET /agent/servers/4242/ssh-ca: "))
      << r.error().text();
  EXPECT_TRUE(r.error().is(Errc::Transport));
  EXPECT_TRUE(IsRetriable(r.error()));
  EXPECT_TRUE(plain->server.requests().empty());
  StatusOr<std::int64_t> ping = client->Ping(ctx);
  ASSERT_FALSE(ping);
  EXPECT_TRUE(ping.error().is(Errc::Transport));
  EXPECT_TRUE(strings::HasPrefix(ping.error().text(), "SSL certificate problem: "))
      << ping.error().text();
}

TEST_F(ClientTest, RefusedConnectionIsARetriableTransportError) {
  config::Config cfg = plain->config();
  cfg.ServerURL = "https://127.0.0.1:" + std::to_string(closedPort());
  StatusOr<Client> client = Client::New(cfg);
  ASSERT_TRUE(client) << client.error().text();
  Context ctx;
  Status sent = client->UpdateHost(ctx, {});
  ASSERT_FALSE(sent);
  EXPECT_TRUE(strings::HasPrefix(sent.error().text(), "send host update: POST "))
      << sent.error().text();
  EXPECT_TRUE(sent.error().is(Errc::Transport));
  EXPECT_TRUE(IsRetriable(sent.error()));
  StatusOr<std::int64_t> ping = client->Ping(ctx);
  ASSERT_FALSE(ping);
  EXPECT_TRUE(IsRetriable(ping.error()));
}

// A listener on loopback that takes connections (the kernel's backlog) and never says a word:
// a server that holds every handshake.
struct SilentListener {
  files::UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  int port = 0;
  SilentListener() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd.get(), 4) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "no loopback listener: " << std::strerror(errno);
    }
    port = ntohs(addr.sin_port);
  }
};

TEST_F(ClientTest, AStopEndsAProbeWhoseHandshakeTheServerHolds) {
  const SilentListener silent;
  config::Config cfg = plain->config();
  cfg.ServerURL = "https://127.0.0.1:" + std::to_string(silent.port);
  StatusOr<Client> client = Client::New(cfg);
  ASSERT_TRUE(client) << client.error().text();
  Context ctx;
  std::thread stopper([&] {
    std::this_thread::sleep_for(300ms);
    ctx.cancel();
  });
  StatusOr<std::int64_t> ping = client->Ping(ctx);
  stopper.join();
  ASSERT_FALSE(ping);
  EXPECT_EQ(ping.error().text(), "context canceled");
  EXPECT_TRUE(ping.error().is(Errc::Canceled));
  EXPECT_TRUE(ping.error().is(Errc::Transport));
}

TEST_F(ClientTest, DroppedConnectionIsARetriableTransportErrorAndTheNextCallReconnects) {
  Client client = plain->client();
  Context ctx;
  plain->server.script(plain->path("/logs"), json::array({{{"drop", true}}}));
  Status sent = client.SendLogBatch(ctx, "[]");
  ASSERT_FALSE(sent);
  EXPECT_TRUE(
      strings::HasPrefix(sent.error().text(), "send log batch: POST /agent/servers/4242/logs: "))
      << sent.error().text();
  EXPECT_TRUE(sent.error().is(Errc::Transport));
  EXPECT_TRUE(IsRetriable(sent.error()));
  ASSERT_TRUE(client.SendLogBatch(ctx, "[]"));
  const std::vector<json> requests = plain->server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0]["conn_id"], requests[1]["conn_id"]);
}

TEST_F(ClientTest, CancellationEndsARequestAtOnce) {
  Client client = plain->client();
  Context ctx;
  plain->server.script(plain->path("/heartbeat"), json::array({{{"delay", 10}}}));
  std::thread stopper([&] {
    std::this_thread::sleep_for(300ms);
    ctx.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  Status sent = client.UpdateHost(ctx, {});
  const auto elapsed = std::chrono::steady_clock::now() - start;
  stopper.join();
  ASSERT_FALSE(sent);
  EXPECT_LT(elapsed, 5s);
  EXPECT_EQ(sent.error().text(),
            "send host update: POST /agent/servers/4242/heartbeat: context canceled");
  EXPECT_TRUE(sent.error().is(Errc::Canceled));
  EXPECT_TRUE(sent.error().is(Errc::Transport));

  // Later requests of a stopped cycle fail before anything is sent.
  StatusOr<UserCAResponse> later = client.FetchUserCA(ctx);
  ASSERT_FALSE(later);
  EXPECT_TRUE(later.error().is(Errc::Canceled));
  EXPECT_TRUE(plain->server.requests(plain->path("/ssh-ca")).empty());
}

TEST_F(ClientTest, PingOverHttpsIncludesTheHandshake) {
  Client client = plain->client();
  Context ctx;
  const json before = plain->server.stats();
  const int connections = before["connections"].get<int>();
  const int handshakes = before["handshakes"].get<int>();
  ASSERT_TRUE(client.Ping(ctx));
  EXPECT_EQ(plain->server.awaitStat("handshakes", handshakes + 1), handshakes + 1);
  EXPECT_EQ(plain->server.awaitStat("connections", connections + 1), connections + 1);
  EXPECT_TRUE(plain->server.requests().empty());  // a connect, no request

  // The server offers session tickets; the probe's kept TLS context never takes one up, so
  // each later probe is a full handshake on a new connection too.
  ASSERT_TRUE(client.Ping(ctx));
  ASSERT_TRUE(client.Ping(ctx));
  EXPECT_EQ(plain->server.awaitStat("handshakes", handshakes + 3), handshakes + 3);
  EXPECT_EQ(plain->server.awaitStat("connections", connections + 3), connections + 3);
  EXPECT_EQ(plain->server.stats()["resumed_handshakes"].get<int>(),
            before["resumed_handshakes"].get<int>());

  // The handshake probe follows the run context like every other wait: a stopped cycle gets
  // the cancellation, and no connection.
  Context stopped;
  stopped.cancel();
  StatusOr<std::int64_t> cancelled = client.Ping(stopped);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is(Errc::Canceled));
  EXPECT_TRUE(cancelled.error().is(Errc::Transport));
  EXPECT_EQ(plain->server.stats()["connections"].get<int>(), connections + 3);
}

TEST(ClientPlainHttp, PingIsATcpConnectAndCallsWork) {
  ServerSetup s({"--plain-http"});
  Client client = s.client();
  Context ctx;
  StatusOr<std::int64_t> ping = client.Ping(ctx);
  ASSERT_TRUE(ping) << ping.error().text();
  EXPECT_EQ(s.server.awaitStat("connections", 1), 1);
  // The plain connect does: a stopped cycle gets the cancellation, and no connection.
  Context stopped;
  stopped.cancel();
  StatusOr<std::int64_t> cancelled = client.Ping(stopped);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is(Errc::Canceled));
  ASSERT_TRUE(client.UpdateHost(ctx, {.Host = "h", .IPv4 = "", .IPv6 = "", .PingMs = *ping}));
  EXPECT_EQ(only(s.server.requests())["body"],
            R"({"host":"h","ping_ms":)" + std::to_string(*ping) + "}");
}

TEST(ClientIntermediate, CAFileHoldingOnlyTheIntermediateIsAnAnchor) {
  ServerSetup s({"--intermediate"});
  for (const std::string& ca : {s.server.intermediateFile(), s.server.caFile()}) {
    config::Config cfg = s.config();
    cfg.ServerCAPath = ca;
    StatusOr<Client> client = Client::New(cfg);
    ASSERT_TRUE(client) << client.error().text();
    Context ctx;
    StatusOr<UserCAResponse> r = client->FetchUserCA(ctx);
    EXPECT_TRUE(r) << ca << ": " << r.error().text();
    EXPECT_TRUE(client->Ping(ctx)) << ca;
  }
}

TEST_F(ClientTest, NewChecksInOrder) {
  const ServerSetup& s = *plain;
  TempDir dir;
  writeFile(dir / "no-pem.crt", "not a certificate\n");
  fs::create_directories(dir / "other");
  plain->server.issueClientCert(dir / "other", "77", "ec");
  fs::create_directories(dir / "mismatch");
  fs::copy_file(s.state / "agent.crt", dir / "mismatch/agent.crt");
  fs::copy_file(dir / "other/agent.key", dir / "mismatch/agent.key");

  struct Case {
    const char* name;
    std::function<void(config::Config&)> change;
    std::string want;  // prefix
    Errc kind;
  };
  const Case cases[] = {
      {"only slashes",
       [](config::Config& c) {
         c.ServerURL = "///";
         c.StateDir = "/nonexistent";
       },
       "server url is required", Errc::None},
      {"missing cert before url",
       [](config::Config& c) {
         c.ServerURL = "server.example";
         c.StateDir = "/nonexistent";
       },
       "load client cert: open /nonexistent/agent.crt: No such file or directory", Errc::NotExist},
      {"key mismatch", [&](config::Config& c) { c.StateDir = dir / "mismatch"; },
       "load client cert: private key does not match public key", Errc::None},
      {"ca missing", [&](config::Config& c) { c.ServerCAPath = dir / "absent.crt"; },
       "read server ca cert: open " + (dir / "absent.crt"), Errc::NotExist},
      {"ca without pem", [&](config::Config& c) { c.ServerCAPath = dir / "no-pem.crt"; },
       "parse server ca cert", Errc::None},
      {"bare host name", [](config::Config& c) { c.ServerURL = "server.example"; },
       "server url missing host", Errc::None},
      {"bad port", [](config::Config& c) { c.ServerURL = "https://h:x"; },
       "parse server url: invalid port", Errc::None},
  };
  for (const Case& c : cases) {
    config::Config cfg = s.config();
    c.change(cfg);
    StatusOr<Client> got = Client::New(cfg);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(strings::HasPrefix(got.error().text(), c.want))
        << c.name << ": " << got.error().text();
    if (c.kind != Errc::None) {
      EXPECT_TRUE(got.error().is(c.kind)) << c.name;
    }
  }
  // An EC key and a certificate file holding a chain load as well.
  config::Config cfg = s.config();
  cfg.StateDir = dir / "other";
  writeFile(dir / "other/agent.crt", [&] {
    std::ifstream crt(dir / "other/agent.crt");
    std::ifstream ca(s.server.caFile());
    return std::string(std::istreambuf_iterator<char>(crt), {}) +
           std::string(std::istreambuf_iterator<char>(ca), {});
  }());
  StatusOr<Client> ec = Client::New(cfg);
  ASSERT_TRUE(ec) << ec.error().text();
  Context ctx;
  ASSERT_TRUE(ec->FetchUserCA(ctx));
  EXPECT_EQ(plain->server.requests().back()["client_subject"], "CN=77");
}

// ---- enrollment -----------------------------------------------------------------------

class EnrollTest : public ClientTest {
 protected:
  EnrollRequest request(std::string token) {
    EnrollRequest req;
    req.Token = std::move(token);
    req.CSRPEM = csr;
    req.Host = "web-1";
    return req;
  }
  static inline std::string csr = makeCSR();
};

TEST_F(EnrollTest, TrustsTheSystemStoreAndSendsNoBearerNorCertificate) {
  ServerSetup& s = *withToken;
  ScopedEnv trust("SSL_CERT_FILE", s.server.caFile().c_str());
  StatusOr<EnrollResponse> got =
      Enroll(Context::Background(), s.server.url() + "//", request(s.server.token()));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_FALSE(got->ServerID.empty());
  EXPECT_TRUE(strings::HasPrefix(got->ClientCert, "-----BEGIN CERTIFICATE-----"));
  EXPECT_TRUE(strings::HasPrefix(got->CACert, "-----BEGIN CERTIFICATE-----"));
  EXPECT_EQ(got->AgentToken, "api-secret");
  const json r = only(s.server.requests());
  EXPECT_EQ(r["method"], "POST");
  EXPECT_EQ(r["path"], "/agent/enroll");
  EXPECT_EQ(r["client_subject"], nullptr);
  EXPECT_EQ(DevServerProcess::header(r, "Authorization"), std::nullopt);
  EXPECT_EQ(DevServerProcess::header(r, "Content-Type"), "application/json");
  EXPECT_EQ(r["body"], EncodeJson(request(s.server.token())));

  // Forced re-enrollment keeps the identity it names.
  EnrollRequest again = request(s.server.token());
  again.ServerID = got->ServerID;
  StatusOr<EnrollResponse> second = Enroll(Context::Background(), s.server.url(), again);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->ServerID, got->ServerID);
}

TEST_F(EnrollTest, Failures) {
  ServerSetup& s = *plain;
  ScopedEnv trust("SSL_CERT_FILE", s.server.caFile().c_str());
  const std::string token = s.server.token();
  struct Case {
    const char* name;
    json step;  // null: no script
    std::string token;
    std::string want;
  };
  const Case cases[] = {
      {"wrong token", nullptr, "wrong", "enroll failed: status 403 Forbidden"},
      {"201 is no success",
       {{"status", 201}, {"reason", "Created"}, {"body", "{}"}},
       token,
       "enroll failed: status 201 Created"},
      {"missing ca",
       {{"status", 200}, {"body", R"({"server_id":"1","client_cert_pem":"C"})"}},
       token,
       "enroll response missing required fields"},
      {"empty ca",
       {{"status", 200}, {"body", R"({"server_id":"1","client_cert_pem":"C","ca_cert_pem":""})"}},
       token,
       "enroll response missing required fields"},
      {"empty body",
       {{"status", 200}, {"body", ""}},
       token,
       "decode enroll response: unexpected end of JSON input"},
      {"wrong kind",
       {{"status", 200}, {"body", R"({"server_id":1})"}},
       token,
       "decode enroll response: "},
  };
  for (const Case& c : cases) {
    if (!c.step.is_null()) s.server.script("/agent/enroll", json::array({c.step}));
    StatusOr<EnrollResponse> got = Enroll(Context::Background(), s.server.url(), request(c.token));
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(strings::HasPrefix(got.error().text(), c.want))
        << c.name << ": " << got.error().text();
    EXPECT_EQ(got.error().find<HTTPStatusError>(), nullptr) << c.name;
  }
  // A blank value is not missing: it gets past the test of the required members, to be
  // refused by the check of what it holds.
  s.server.script("/agent/enroll", json::array({{{"enroll", {{"ca_cert_pem", " "}}}}}));
  StatusOr<EnrollResponse> blank = Enroll(Context::Background(), s.server.url(), request(token));
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().text(), "enroll response ca_cert_pem invalid: not PEM");

  StatusOr<EnrollResponse> noURL = Enroll(Context::Background(), "///", request(token));
  ASSERT_FALSE(noURL);
  EXPECT_EQ(noURL.error().text(), "server url is required");
}

TEST_F(EnrollTest, HostileAnswersAreRefused) {
  ServerSetup& s = *plain;
  ScopedEnv trust("SSL_CERT_FILE", s.server.caFile().c_str());
  const auto answer = [](json members) { return json{{"enroll", std::move(members)}}; };
  const std::string longID(1000, 'x');
  struct Case {
    const char* name;
    json step;
    std::string want;  // the whole text when `exact`, else its start
    bool exact;
  };
  const Case cases[] = {
      {"endless", streamStep(R"({"server_id":"1","client_cert_pem":")", "", std::nullopt, true),
       "decode enroll response: answer larger than 65536 bytes", true},
      {"truncated",
       {{"status", 200},
        {"body", R"({"server_id":"1","client_cert_pem":"C","ca_cert_pem":"A"})"},
        {"truncate", 20}},
       "enroll request: POST /agent/enroll: ",
       false},
      {"not json", {{"status", 200}, {"body", "<html>"}}, "decode enroll response: ", false},
      {"certificate not pem", answer({{"client_cert_pem", "MIIBkTCB+wIJAKHBfpegPjMCMA0GCSqG"}}),
       "enroll response client_cert_pem invalid: not PEM", true},
      {"junk between blocks", answer({{"client_cert_pem", "{cert}junk\n{ca}"}}),
       "enroll response client_cert_pem invalid: text outside the PEM blocks at byte ", false},
      {"key block in the chain",
       answer({{"client_cert_pem",
                "{cert}-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"}}),
       "enroll response client_cert_pem invalid: a PEM block at byte ", false},
      {"another key", answer({{"client_cert_pem", "{other_cert}"}}),
       "enroll response client_cert_pem invalid: the certificate is not for the agent's key", true},
      {"ca not pem", answer({{"ca_cert_pem", "not a certificate"}}),
       "enroll response ca_cert_pem invalid: not PEM", true},
      {"ca with a note after it", answer({{"ca_cert_pem", "{ca}# issued by the test CA\n"}}),
       "enroll response ca_cert_pem invalid: text outside the PEM blocks at byte ", false},
      {"server id with a letter", answer({{"server_id", "12a"}}),
       R"(enroll response server_id invalid: "12a" is not a decimal number)", true},
      {"server id with a path", answer({{"server_id", "7/../../enroll"}}),
       R"(enroll response server_id invalid: "7/../../enroll" is not a decimal number)", true},
      {"server id with a sign", answer({{"server_id", "-7"}}),
       R"(enroll response server_id invalid: "-7" is not a decimal number)", true},
      {"server id too large", answer({{"server_id", "99999999999999999999"}}),
       R"(enroll response server_id invalid: "99999999999999999999" is out of range)", true},
      {"token with a line break", answer({{"agent_api_token", "t\r\nX-Injected: 1"}}),
       "enroll response agent_api_token invalid: contains a control character", true},
      {"token that reads as a placeholder", answer({{"agent_api_token", "<token>"}}),
       R"(enroll response agent_api_token invalid: contains "<" or ">")", true},
      {"server id long", answer({{"server_id", longID}}),
       "enroll response server_id invalid: " + strings::Quote(strings::Clip(longID)) +
           " is not a decimal number",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    s.server.script("/agent/enroll", json::array({c.step}));
    StatusOr<EnrollResponse> got =
        Enroll(Context::Background(), s.server.url(), request(s.server.token()));
    if (got) {
      ADD_FAILURE() << "accepted, server_id " << got->ServerID;
      continue;
    }
    if (c.exact) {
      EXPECT_EQ(got.error().text(), c.want);
    } else {
      EXPECT_TRUE(strings::HasPrefix(got.error().text(), c.want)) << got.error().text();
    }
  }
}

TEST_F(EnrollTest, WellFormedAnswersPass) {
  ServerSetup& s = *plain;
  ScopedEnv trust("SSL_CERT_FILE", s.server.caFile().c_str());
  struct Case {
    const char* name;
    json members;
  };
  const Case cases[] = {
      {"as issued", json::object()},
      {"certificate with its chain, blank lines around",
       {{"client_cert_pem", "\n{cert}\n{ca}\n\n"}}},
      {"ca file of two certificates", {{"ca_cert_pem", "{ca}{ca}"}}},
      {"server id with white space around", {{"server_id", " 77\n"}}},
      {"token with white space around", {{"agent_api_token", " tok-1\n"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    s.server.script("/agent/enroll", json::array({{{"enroll", c.members}}}));
    StatusOr<EnrollResponse> got =
        Enroll(Context::Background(), s.server.url(), request(s.server.token()));
    ASSERT_TRUE(got) << got.error().text();
    if (c.members.contains("server_id")) {
      EXPECT_EQ(got->ServerID, c.members["server_id"].get<std::string>());
    }
  }
}

TEST_F(EnrollTest, IgnoresTheConfiguredCAAndTrustsOnlySystemRoots) {
  ServerSetup& s = *plain;
  TempDir empty;
  ScopedEnv file("SSL_CERT_FILE", (empty / "none.pem").c_str());
  ScopedEnv dir("SSL_CERT_DIR", empty.path().c_str());
  StatusOr<EnrollResponse> got =
      Enroll(Context::Background(), s.server.url(), request(s.server.token()));
  ASSERT_FALSE(got);
  EXPECT_TRUE(strings::HasPrefix(got.error().text(), "enroll request: POST /agent/enroll: "))
      << got.error().text();
  EXPECT_TRUE(got.error().is(Errc::Transport));
}

}  // namespace
}  // namespace quillmere::client
