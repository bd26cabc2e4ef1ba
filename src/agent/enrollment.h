// Enrollment: the host's identity made and stored when it has none or is told to renew it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "client/api.h"
#include "common/context.h"
#include "common/error.h"
#include "config/config.h"

namespace quillmere::agent {

// Enrolls when the host has no identity yet, its identity files are missing or
// `forceEnroll` asks for a new certificate; on success `cfg` holds the identity and is
// saved to `configPath`. Enrollment runs under a context that is never cancelled.
Status bootstrapIfNeeded(config::Config& cfg, const std::string& configPath,
                         const std::string& enrollToken, bool forceEnroll);

// bootstrapIfNeeded with the enrollment call handed in, so tests can answer it; the real
// one is client::Enroll.
struct EnrollmentDeps {
  std::function<StatusOr<client::EnrollResponse>(const Context&, std::string_view serverURL,
                                                 const client::EnrollRequest&)>
      enroll;
};
Status bootstrapIfNeeded(config::Config& cfg, const std::string& configPath,
                         const std::string& enrollToken, bool forceEnroll,
                         const EnrollmentDeps& deps);

// True when `path`, following symbolic links, can be examined and is not a directory.
bool fileExists(const std::string& path);

}  // namespace quillmere::agent
