// One cycle's worth of API calls against the local stand-in server: the time of a round of
// the six client calls over the pooled mutual-TLS connection, and the handshakes it takes.
// The server is Python, so most of the time is the server's; the handshake count is the
// client's doing.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <optional>

#include "client/client.h"

#define QUILLMERE_DEVSERVER QUILLMERE_SOURCE_DIR "/tests/devserver"
#include "../tests/unit/client/devserver_process.h"

namespace {

using namespace quillmere;

struct Setup {
  Setup() : server({"--agent-api-token", "bench-token"}) {
    char tmpl[] = "/tmp/client-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    server.issueClientCert(dir, "4242");
    cfg.ServerURL = server.url();
    cfg.ServerID = "4242";
    cfg.StateDir = dir;
    cfg.ServerCAPath = server.caFile();
    cfg.AgentAPIToken = "bench-token";
  }
  ~Setup() { std::filesystem::remove_all(dir); }
  testing::DevServerProcess server;
  std::string dir;
  config::Config cfg;
};

Setup& setup() {
  static Setup s;
  return s;
}

void runRound(client::Client& c, const Context& ctx) {
  const client::HeartbeatRequest hb{.Host = "bench", .IPv4 = "192.0.2.1", .IPv6 = "", .PingMs = 1};
  bool ok = c.UpdateHost(ctx, hb).has_value();
  ok = c.FetchUserCA(ctx).has_value() && ok;
  ok = c.FetchAccountAccess(ctx).has_value() && ok;
  ok = c.SendSyncReport(ctx, {}).has_value() && ok;
  ok = c.FetchLogConfig(ctx).has_value() && ok;
  ok = c.SendLogBatch(ctx, "[]").has_value() && ok;
  if (!ok) throw std::runtime_error("a call of the round failed");
}

// The client of the setup; none, and the benchmark skipped, when it cannot be built.
std::optional<client::Client> newClient(benchmark::State& state) {
  StatusOr<client::Client> c = client::Client::New(setup().cfg);
  if (!c) {
    state.SkipWithError(c.error().text().c_str());
    return std::nullopt;
  }
  return std::move(*c);
}

// A client built once, as the agent does; every round after the first reuses the connection.
void BM_RoundOfSixCalls(benchmark::State& state) {
  Setup& s = setup();
  std::optional<client::Client> c = newClient(state);
  if (!c) return;
  Context ctx;
  const int before = s.server.stats()["handshakes"].get<int>();
  for (auto _ : state) runRound(*c, ctx);
  const int after = s.server.stats()["handshakes"].get<int>();
  state.counters["handshakes_total"] = after - before;
  state.counters["handshakes_per_round"] =
      static_cast<double>(after - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_RoundOfSixCalls)->Unit(benchmark::kMillisecond);

// The first round of a run: building the client (trust store, certificate) and one round.
void BM_NewClientAndFirstRound(benchmark::State& state) {
  Context ctx;
  for (auto _ : state) {
    std::optional<client::Client> c = newClient(state);
    if (!c) return;
    runRound(*c, ctx);
  }
}
BENCHMARK(BM_NewClientAndFirstRound)->Unit(benchmark::kMillisecond);

void BM_PingHttps(benchmark::State& state) {
  std::optional<client::Client> c = newClient(state);
  if (!c) return;
  Context ctx;
  for (auto _ : state) {
    if (!c->Ping(ctx)) throw std::runtime_error("ping failed");
  }
}
BENCHMARK(BM_PingHttps)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
