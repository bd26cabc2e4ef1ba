// What the client tells about its certificates and the server URL, against the stand-in
// server: the facts the agent's checks, warnings and status show.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "../common/temp_dir.h"
#include "client/client.h"
#include "devserver_process.h"

namespace quillmere::client {
namespace {

namespace fs = std::filesystem;
using quillmere::testing::DevServerProcess;
using namespace std::chrono_literals;

// The facts carry their dates as whole seconds, so the clock is floored to the same unit and the
// two compare directly.
std::chrono::sys_seconds now() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

// Holds only paths and names, so it can be built before a certificate is issued into the state
// directory; the identity test below relies on that.
config::Config configFor(const DevServerProcess& server, const test::TempDir& state) {
  config::Config cfg;
  cfg.ServerURL = server.url();
  cfg.ServerID = "4242";
  cfg.StateDir = state.path();
  cfg.ServerCAPath = server.caFile();
  return cfg;
}

// Within a few minutes of `want`: the stand-in server dates its certificates from the moment
// it signs them, less five minutes for clocks that differ.
void expectNear(std::chrono::sys_seconds got, std::chrono::sys_seconds want) {
  // A date five minutes early gives a gap of -300 seconds, inside the strict bounds of -600 and
  // 600, which leaves room for a slow run. On failure the gap is printed in seconds.
  EXPECT_LT(got - want, 10min) << (got - want).count();
  EXPECT_GT(got - want, -10min) << (got - want).count();
}

TEST(Inspect, TheClientAndServerCertificatesWithTheirDates) {
  DevServerProcess server;
  test::TempDir state;
  // The last argument is the lifetime in days: 3.0 here must come back as a `notAfter` three days
  // from now.
  server.issueClientCert(state.path(), "4242", 3.0);
  const config::Config cfg = configFor(server, state);

  StatusOr<CertificateFacts> identity = InspectClientCertificate(cfg);
  ASSERT_TRUE(identity) << identity.error().text();
  EXPECT_EQ(identity->subject, "CN=4242");
  expectNear(identity->notAfter, now() + std::chrono::days(3));
  EXPECT_LT(identity->notBefore, now());

  StatusOr<Client> client = Client::New(cfg);
  ASSERT_TRUE(client) << client.error().text();
  // The loaded client must report the same certificate as the inspection that needed no client.
  // Both read one file, so the dates are compared exactly and not within minutes.
  const CertificateFacts presented = client->ClientCertificate();
  EXPECT_EQ(presented.subject, identity->subject);
  EXPECT_EQ(presented.notAfter, identity->notAfter);

  CertificateFacts peer;
  // One call gives two results: the returned number and, through the pointer, the certificate the
  // server presented. The number depends on the machine, so it is only held to be non-negative.
  StatusOr<std::int64_t> ping = client->Ping(Context::Background(), &peer);
  ASSERT_TRUE(ping) << ping.error().text();
  EXPECT_GE(*ping, 0);
  EXPECT_EQ(peer.subject, "CN=localhost");
  // The stand-in server's certificate holds 30 days unless a test asks for less.
  expectNear(peer.notAfter, now() + std::chrono::days(30));
  EXPECT_LT(peer.notBefore, now());
}

TEST(Inspect, AnExpiredCertificateStillLoadsWithItsPastDate) {
  DevServerProcess server;
  test::TempDir state;
  // A negative lifetime puts `notAfter` two days in the past. `notBefore` is then checked against
  // `notAfter`, since being earlier than now would not prove that the period runs forwards.
  server.issueClientCert(state.path(), "4242", -2.0);
  StatusOr<CertificateFacts> identity = InspectClientCertificate(configFor(server, state));
  ASSERT_TRUE(identity) << identity.error().text();
  expectNear(identity->notAfter, now() - std::chrono::days(2));
  EXPECT_LT(identity->notBefore, identity->notAfter);
}

TEST(Inspect, IdentityErrorsAreThoseOfTheClient) {
  DevServerProcess server;
  test::TempDir state, other;
  const config::Config cfg = configFor(server, state);

  StatusOr<CertificateFacts> missing = InspectClientCertificate(cfg);
  ASSERT_FALSE(missing);
  // Neither the certificate nor the key exists yet, and the error names the certificate.
  EXPECT_EQ(missing.error().text(), "open " + cfg.ClientCertPath() + ": No such file or directory");

  server.issueClientCert(state.path(), "4242");
  server.issueClientCert(other.path(), "4242");
  // Both directories hold a pair for the same ID but with different keys, so swapping in the other
  // key breaks the match. A key is already in place, and without `overwrite_existing` the copy
  // would throw.
  fs::copy_file(other / "agent.key", cfg.ClientKeyPath(), fs::copy_options::overwrite_existing);
  StatusOr<CertificateFacts> mismatched = InspectClientCertificate(cfg);
  ASSERT_FALSE(mismatched);
  EXPECT_EQ(mismatched.error().text(), "private key does not match public key");
}

// Plain http has no handshake: the probe is a TCP connect and no certificate comes back.
TEST(Inspect, PingOverPlainHttpLeavesTheServerCertificateAlone) {
  DevServerProcess server({"--plain-http"});
  test::TempDir state;
  server.issueClientCert(state.path(), "4242");
  StatusOr<Client> client = Client::New(configFor(server, state));
  ASSERT_TRUE(client) << client.error().text();
  // The subject is filled in beforehand so that a Ping which cleared the facts would show as well
  // as one which set them.
  CertificateFacts peer{.subject = "untouched", .notBefore = {}, .notAfter = {}};
  ASSERT_TRUE(client->Ping(Context::Background(), &peer));
  EXPECT_EQ(peer.subject, "untouched");
}

TEST(EndpointOf, SchemeHostAndPortAsTheClientReadsThem) {
  struct Case {
    const char* url;
    const char* scheme;
    const char* host;
    const char* port;
  };
  const Case cases[] = {
      {"https://192.0.2.10/api/v1/", "https", "192.0.2.10", "443"},
      {"http://192.0.2.10", "http", "192.0.2.10", "80"},
      {"HTTP://mgmt.example:8080/x", "http", "mgmt.example", "8080"},
      {"https://[2001:db8::1]:8443/api", "https", "2001:db8::1", "8443"},
      {"https://[2001:db8::1]", "https", "2001:db8::1", "443"},
      {"//mgmt.example/api", "https", "mgmt.example", "443"},
  };
  for (const Case& c : cases) {
    StatusOr<Endpoint> got = EndpointOf(c.url);
    ASSERT_TRUE(got) << c.url << ": " << got.error().text();
    EXPECT_EQ(got->scheme, c.scheme) << c.url;
    EXPECT_EQ(got->host, c.host) << c.url;
    EXPECT_EQ(got->port, c.port) << c.url;
  }
  const std::pair<const char*, const char*> bad[] = {
      {"///", "server url is required"},
      {"mgmt.example", "server url missing host"},
      {"https://a b/", R"(parse server url: invalid character " " in host name)"},
  };
  for (auto [url, want] : bad) {
    StatusOr<Endpoint> got = EndpointOf(url);
    ASSERT_FALSE(got) << url;
    EXPECT_EQ(got.error().text(), want) << url;
  }
}

}  // namespace
}  // namespace quillmere::client
