// The host report, first step of every cycle: who the host is, where it can be reached, and
// how long a connection to the server took.
#include "agent/cycle.h"
#include "agent/retry.h"
#include "client/client.h"
#include "host/host.h"

namespace quillmere::agent {

Status reportHost(const Context& ctx, client::Client& apiClient) {
  host::Info info = host::Detect();
  client::HeartbeatRequest heartbeat;
  heartbeat.Host = std::move(info.Hostname);
  heartbeat.IPv4 = std::move(info.IPv4);
  heartbeat.IPv6 = std::move(info.IPv6);
  // An unreachable server is what the heartbeat's own send reports; the probe's failure
  // only leaves the time out.
  if (const auto pingMs = apiClient.Ping(ctx)) heartbeat.PingMs = *pingMs;
  return retry(ctx, kRetryDelays, [&] { return apiClient.UpdateHost(ctx, heartbeat); });
}

}  // namespace quillmere::agent
