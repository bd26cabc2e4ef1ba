// Temporary: the host report arrives with its own change; until then the step reports
// nothing and succeeds.
#include "agent/internal.h"

namespace quillmere::agent {

Status reportHost(const Context&, const client::Client&, const config::Config&) { return {}; }

}  // namespace quillmere::agent
