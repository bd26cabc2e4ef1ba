// Temporary: log shipping arrives with its own change; until then the step ships nothing
// and succeeds.
#include "agent/internal.h"

namespace quillmere::agent {

Status shipLogs(const Context&, const client::Client&, const config::Config&) { return {}; }

}  // namespace quillmere::agent
