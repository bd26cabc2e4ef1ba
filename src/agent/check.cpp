// -check: what an operator runs after installing, and beside the running service. It reads
// the configuration and the identity, and goes as far towards the server as one read-only
// call, printing one line per check; it takes no lock, enrolls nothing and writes nothing.
#include "agent/check.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/enrollment.h"
#include "agent/notices.h"
#include "client/client.h"
#include "common/files.h"
#include "common/log.h"
#include "common/strings.h"

namespace quillmere::agent {
namespace {

using std::chrono::sys_seconds;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kConnectTimeout{15000};
constexpr std::chrono::days kRenewWithin{30};
// Every agent refuses the server once its certificate has expired, so the operator hears of
// it while there is time to renew it on the server.
constexpr std::chrono::days kServerRenewWithin{14};

// One check's line: "ok    name: detail", "warn  name: detail" (passed, but needs a look
// soon) or "FAIL  name: reason", printed as it ends, so a check that waits shows where it
// waits.
class Report {
 public:
  bool pass(std::string_view name, std::string_view detail) { return add("ok    ", name, detail); }
  bool warn(std::string_view name, std::string_view detail) { return add("warn  ", name, detail); }
  bool fail(std::string_view name, std::string_view reason) {
    failed_ = true;
    add("FAIL  ", name, reason);
    return false;
  }
  bool notTried(std::string_view name, std::string_view needs) {
    return fail(name, "not tried: needs " + std::string(needs));
  }
  int exitStatus() const { return failed_ ? 1 : 0; }

 private:
  static bool add(std::string_view mark, std::string_view name, std::string_view detail) {
    std::string line = std::string(mark) + std::string(name) + ": ";
    // A detail cites what came from outside (a server's status line, a certificate's
    // subject, a file's name): none of it may start a line of its own or drive the terminal.
    log::AppendEscaped(line, detail, log::Shown::OnTerminal);
    (void)files::WriteAll(STDOUT_FILENO, line + "\n", {});
    return true;
  }

  bool failed_ = false;
};

// Cuts off the fraction: 1999 microseconds read as "1 ms", and less than a millisecond as "0 ms".
std::string millis(Clock::duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
}

// Days are rounded down, so with 36 hours left the text ends in "(1 day left)".
std::string validUntil(sys_seconds notAfter, sys_seconds now) {
  return "valid until " + formatUTC(notAfter) + " (" + daysText(daysUntil(notAfter, now)) +
         " left)";
}

bool checkConfiguration(Report& report, const std::string& path,
                        const StatusOr<config::Loaded>& loaded) {
  if (!loaded) {
    std::string reason = "config error: " + loaded.error().text();
    if (loaded.error().is(Errc::NotExist)) {
      reason += " (the first start writes it, for QUILLMERE_SERVER_URL or -server-url)";
    }
    return report.fail("configuration", reason);
  }
  const config::Config& cfg = loaded->cfg;
  std::string detail = path + " reads and is valid; server " + strings::Quote(cfg.ServerURL);
  // Unknown keys are told in the detail but do not fail the check.
  for (const config::UnknownKey& key : loaded->unknownKeys) {
    detail += "; " + unknownKeyWarning(key);
  }
  return report.pass("configuration", detail);
}

bool checkIdentity(Report& report, const config::Config& cfg) {
  constexpr std::string_view kName = "identity";
  if (cfg.ServerID.empty()) {
    return report.fail(kName,
                       "not enrolled: the configuration has no server_id (the first start "
                       "enrolls, with QUILLMERE_ENROLL_TOKEN or -t)");
  }
  if (!fileExists(cfg.CACertPath())) {
    return report.fail(kName, cfg.CACertPath() + " is missing, so the next start enrolls again");
  }
  StatusOr<client::CertificateFacts> cert = client::InspectClientCertificate(cfg);
  if (!cert) return report.fail(kName, cert.error().text());
  const sys_seconds now = wallClockNow();
  const std::string advice = "re-enroll with -f and a new enrollment token";
  // The start instant itself passes, while the end instant tested below already counts as expired.
  if (now < cert->notBefore) {
    return report.fail(kName, cfg.ClientCertPath() + " is not valid before " +
                                  formatUTC(cert->notBefore) + ": check the clock");
  }
  if (now >= cert->notAfter) {
    return report.fail(
        kName, cfg.ClientCertPath() + " expired " + formatUTC(cert->notAfter) + "; " + advice);
  }
  std::string detail = "server_id " + cfg.ServerID + "; " + cfg.ClientCertPath() + " (" +
                       cert->subject + ") matches " + cfg.ClientKeyPath() + ", " +
                       validUntil(cert->notAfter, now);
  // Strictly less: exactly 30 days left adds nothing, one second less adds the advice.
  if (cert->notAfter - now < kRenewWithin) detail += "; " + advice + " soon";
  return report.pass(kName, detail);
}

struct AddrInfoFree {
  // unique_ptr does not call its deleter for a null pointer, so a lookup that left no list does
  // not reach freeaddrinfo.
  void operator()(addrinfo* list) const noexcept { ::freeaddrinfo(list); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoFree>;

std::string numericHost(const addrinfo& a) {
  char host[NI_MAXHOST] = {};
  // NI_NUMERICHOST writes the address itself and asks no name server, so printing an address
  // cannot wait on a reverse lookup.
  if (::getnameinfo(a.ai_addr, a.ai_addrlen, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) {
    return "?";
  }
  return host;
}

// A null result means that the failure line is already printed; the caller only has to mark what
// depended on the addresses.
AddrInfoPtr checkResolve(Report& report, const client::Endpoint& endpoint) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo lists an address once for each type it supports, and the
  // line and the connects would repeat it.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(endpoint.host.c_str(), endpoint.port.c_str(), &hints, &found);
  AddrInfoPtr list(found);
  if (rc != 0) {
    // EAI_SYSTEM means that the reason is in errno, which has to be read before another call
    // changes it; the other codes have texts of their own.
    const std::string why = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    report.fail("resolve", "resolve " + strings::Quote(endpoint.host) + ": " + why);
    return nullptr;
  }
  std::string addresses;
  for (const addrinfo* a = list.get(); a != nullptr; a = a->ai_next) {
    addresses += (addresses.empty() ? "" : ", ") + numericHost(*a);
  }
  report.pass("resolve", endpoint.host + " is " + addresses);
  return list;
}

// A TCP connect to one address within what is left until `deadline`; the connection closes
// again at once.
Status connectTo(const addrinfo& a, Clock::time_point deadline) {
  // Non-blocking, so that the wait happens in poll, where the deadline bounds it, and not inside
  // connect. The descriptor's owner closes it on every return below.
  const files::UniqueFd fd(
      ::socket(a.ai_family, a.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a.ai_protocol));
  if (!fd) return Fail(Error::FromErrno(errno, "socket"));
  if (::connect(fd.get(), a.ai_addr, a.ai_addrlen) == 0) return {};
  if (errno != EINPROGRESS) return Fail(Error::FromErrno(errno, "connect"));
  pollfd p{.fd = fd.get(), .events = POLLOUT, .revents = 0};
  for (;;) {
    // Worked out anew in each round, so a signal that interrupts poll does not restart the full
    // wait: interrupted after 4 s of 15, the next poll gets 11000 ms. A rest below one millisecond
    // becomes 0 and counts as timed out.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // This also keeps a negative time from poll, which would take it as a wait without end.
    if (left.count() <= 0) return Fail("connect: timed out after 15s");
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) break;
    if (n < 0 && errno != EINTR) return Fail(Error::FromErrno(errno, "poll"));
  }
  int err = 0;
  socklen_t len = sizeof err;
  // poll wakes for a refused connection as well as for an established one, so readiness alone
  // proves nothing. SO_ERROR tells how the attempt ended, with 0 for connected.
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err != 0) return Fail(Error::FromErrno(err, "connect"));
  return {};
}

// The addresses in the resolver's order until one connects, as the client's own connects go.
bool checkConnect(Report& report, const addrinfo* list, const client::Endpoint& endpoint) {
  const Clock::time_point start = Clock::now();
  // Shared by all addresses: when the first is refused after 1 s, the second has 14 s left, and
  // one that does not answer can use up the time of those after it.
  const Clock::time_point deadline = start + kConnectTimeout;
  std::string failures;
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    const std::string where = numericHost(*a) + " port " + endpoint.port;
    Status connected = connectTo(*a, deadline);
    // The time runs from the first attempt, so it includes the addresses that failed before this
    // one.
    if (connected) return report.pass("connect", where + " in " + millis(Clock::now() - start));
    failures += (failures.empty() ? "" : "; ") + where + ": " + connected.error().text();
  }
  return report.fail("connect", failures);
}

// Both members stay false when there was no endpoint or address to try; runChecks looks at
// `connected` first and then goes no further.
struct WayToServer {
  bool connected = false;
  bool plainHTTP = false;
};

// The resolve and connect checks for the server of `serverURL`.
WayToServer checkWayToServer(Report& report, const std::string& serverURL) {
  StatusOr<client::Endpoint> endpoint = client::EndpointOf(serverURL);
  if (!endpoint) {
    report.fail("resolve", endpoint.error().text());
    report.notTried("connect", "resolve");
    return {};
  }
  const AddrInfoPtr addresses = checkResolve(report, *endpoint);
  if (!addresses) {
    report.notTried("connect", "resolve");
    return {};
  }
  return {.connected = checkConnect(report, addresses.get(), *endpoint),
          .plainHTTP = endpoint->scheme == "http"};
}

bool checkHandshake(Report& report, const client::Client& apiClient, bool plainHTTP) {
  constexpr std::string_view kName = "tls handshake";
  if (plainHTTP) {
    return report.fail(kName,
                       "server_url uses http: every call travels in clear text and there is no "
                       "mutual TLS; use https");
  }
  client::CertificateFacts server;
  StatusOr<std::int64_t> ms = apiClient.Ping(Context::Background(), &server);
  if (!ms) return report.fail(kName, ms.error().text());
  const sys_seconds now = wallClockNow();
  const std::string detail = std::to_string(*ms) + " ms, with the client certificate; server " +
                             "certificate " + server.subject + ", " +
                             validUntil(server.notAfter, now);
  if (server.notAfter - now < kServerRenewWithin) {
    return report.warn(kName, detail +
                                  "; it expires within 14 days: renew it on the server, or "
                                  "agents refuse the server from then on");
  }
  return report.pass(kName, detail);
}

// The fetched configuration is only counted, not applied; what matters is whether the server
// answers this agent's request.
bool checkCall(Report& report, client::Client& apiClient) {
  constexpr std::string_view kName = "authorised call";
  const Clock::time_point start = Clock::now();
  StatusOr<std::vector<client::LogSourceConfig>> sources =
      apiClient.FetchLogConfig(Context::Background());
  if (!sources) {
    std::string reason = sources.error().text();
    // Null when the failure carries no HTTP status, so the pointer is tested before the code is
    // read. Only a 401 gets the extra hint.
    const client::HTTPStatusError* status = sources.error().find<client::HTTPStatusError>();
    if (status != nullptr && status->StatusCode == 401) {
      reason += ": the server does not accept this agent's certificate or agent_api_token";
    }
    return report.fail(kName, reason);
  }
  return report.pass(kName, "the log configuration (" + std::to_string(sources->size()) +
                                " sources) in " + millis(Clock::now() - start));
}

}  // namespace

// Each way out prints a line for all six checks in the same order, tried or not, so a reader of
// the output finds the same names whatever failed. The Report carries the verdict, and every
// return takes the exit status from it.
int runChecks(const std::string& configPath, const std::string& firstBootURL) {
  Report report;
  const StatusOr<config::Loaded> loaded = config::Load(configPath);
  if (!checkConfiguration(report, configPath, loaded)) {
    report.notTried("identity", "configuration");
    // Before the first start the way to the server can be checked already.
    if (loaded.error().is(Errc::NotExist) && !firstBootURL.empty()) {
      (void)checkWayToServer(report, firstBootURL);
    } else {
      report.notTried("resolve", "configuration");
      report.notTried("connect", "configuration");
    }
    report.notTried("tls handshake", "identity");
    report.notTried("authorised call", "identity");
    return report.exitStatus();
  }
  const config::Config& cfg = loaded->cfg;
  // A failed identity does not end the run here: the way to the server needs only the URL, so one
  // run can show both problems.
  const bool identity = checkIdentity(report, cfg);
  const WayToServer way = checkWayToServer(report, cfg.ServerURL);
  if (!identity || !way.connected) {
    // When both are missing, the identity is the one named.
    const std::string_view needs = !identity ? "identity" : "connect";
    report.notTried("tls handshake", needs);
    report.notTried("authorised call", needs);
    return report.exitStatus();
  }
  StatusOr<client::Client> apiClient = client::Client::New(cfg);
  if (!apiClient) {
    report.fail("tls handshake", "client error: " + apiClient.error().text());
    report.notTried("authorised call", "tls handshake");
    return report.exitStatus();
  }
  // Over plain http the call still shows whether the server takes the agent.
  if (!checkHandshake(report, *apiClient, way.plainHTTP) && !way.plainHTTP) {
    report.notTried("authorised call", "tls handshake");
    return report.exitStatus();
  }
  // The result can be dropped because the report has kept it.
  checkCall(report, *apiClient);
  return report.exitStatus();
}

}  // namespace quillmere::agent
