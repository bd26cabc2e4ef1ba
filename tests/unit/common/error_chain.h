// What tests look up along an error chain beyond the kinds the agent itself tests for.
#pragma once

#include "common/error.h"

namespace quillmere::testutil {

// The first errno along the chain, or 0: which system call failure a wrapped error carries.
inline int ChainErrno(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->sysErrno() != 0) return e->sysErrno();
  }
  return 0;
}

// A deadline error as a transfer bounded by a deadline would give it ("context deadline
// exceeded"): the agent's own transfers end by time-out as transport errors, so nothing in
// the agent makes one, but the retry rule still names it.
inline Error DeadlineError() { return Error("context deadline exceeded", Errc::DeadlineExceeded); }

}  // namespace quillmere::testutil
