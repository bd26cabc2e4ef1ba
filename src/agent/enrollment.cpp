// Enrollment, the flow: when the host enrolls, what it asks the server for, and what it keeps
// of the answer in the state directory and the configuration. The key and the request are made
// by the client (identity.cpp); the log state reset that a new identity calls for by the log
// state store.
#include "agent/enrollment.h"

#include "client/client.h"
#include "common/context.h"
#include "common/files.h"
#include "common/log.h"
#include "common/strings.h"
#include "host/host.h"
#include "logs/store.h"

namespace quillmere::agent {
namespace {

constexpr mode_t kPrivateFileMode = 0600;

constexpr const char* kAlreadyEnrolledMessage =
    "enrollment token provided but bootstrap is already complete; skipping enrollment (use "
    "-f/--force-enroll to rotate identity)";
constexpr const char* kMissingTokenMessage =
    "missing enrollment token; set QUILLMERE_ENROLL_TOKEN or -t/--enroll-token";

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
    RETURN_IF_ERROR(client::generateKey(cfg.ClientKeyPath()));
  }
  ASSIGN_OR_RETURN(std::string csr, client::buildCSR(cfg.ClientKeyPath()));
  host::Info info = host::Detect();
  client::EnrollRequest req;
  req.Token = enrollToken;
  req.CSRPEM = std::move(csr);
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
  RETURN_IF_ERROR(
      files::ReplaceFile(cfg.ClientCertPath(), resp.ClientCert, kPrivateFileMode, kOwn));
  RETURN_IF_ERROR(files::ReplaceFile(cfg.CACertPath(), resp.CACert, kPrivateFileMode, kOwn));
  cfg.ServerID = std::string(strings::TrimSpace(resp.ServerID));
  if (const std::string_view token = strings::TrimSpace(resp.AgentToken); !token.empty()) {
    cfg.AgentAPIToken = std::string(token);
  }
  return {};
}

}  // namespace

Status bootstrapIfNeeded(config::Config& cfg, const std::string& configPath,
                         const std::string& enrollToken, bool forceEnroll) {
  return bootstrapIfNeeded(cfg, configPath, enrollToken, forceEnroll, {.enroll = client::Enroll});
}

Status bootstrapIfNeeded(config::Config& cfg, const std::string& configPath,
                         const std::string& enrollToken, bool forceEnroll,
                         const EnrollmentDeps& deps) {
  const std::string previous(strings::TrimSpace(cfg.ServerID));
  if (enrolled(cfg, forceEnroll)) {
    // A token left where the unit reads it is a secret lying around to no purpose.
    if (!strings::TrimSpace(enrollToken).empty()) {
      log::Print(log::Priority::Warning, kAlreadyEnrolledMessage);
    }
    return {};
  }
  if (enrollToken.empty()) return Fail(kMissingTokenMessage);
  if (forceEnroll) logForcedReenrollment(previous);
  // The server identifier the server is asked to keep.
  const std::string rotate = forceEnroll ? previous : std::string();

  ASSIGN_OR_RETURN(const client::EnrollRequest req, enrollmentRequest(cfg, enrollToken, rotate));
  // Nothing cancels enrollment: it runs before the signals are caught.
  ASSIGN_OR_RETURN(const client::EnrollResponse resp,
                   deps.enroll(Context::Background(), cfg.ServerURL, req));
  if (const std::string_view got = strings::TrimSpace(resp.ServerID);
      !rotate.empty() && got != rotate) {
    return Fail(fmt::format("re-enrollment returned unexpected server_id={} (expected {})",
                            strings::Clip(got), rotate));
  }

  RETURN_IF_ERROR(storeIdentity(cfg, resp));
  // Read positions and spooled batches belong to the identity they were collected under.
  if (forceEnroll || (!previous.empty() && previous != cfg.ServerID)) {
    if (auto st = logs::Store(cfg.StateDir).Reset(); !st) {
      return FailWrap("reset log state", st.error());
    }
  }
  return config::Save(configPath, cfg);
}

bool fileExists(const std::string& path) {
  StatusOr<files::FileInfo> info = files::Stat(path);
  return info && !info->isDir;
}

}  // namespace quillmere::agent
