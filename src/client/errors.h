// The error for an answer whose status is 300 or higher, and the rule that says which
// errors deserve another attempt.
#pragma once

#include <string>

#include "common/error.h"

namespace quillmere::client {

struct HTTPStatusError {
  int StatusCode = 0;
  std::string Status;  // "503 Service Unavailable", as the server's status line gave it

  std::string text() const { return "remote status " + Status; }
};

// The error value carrying an HTTPStatusError payload; its text is HTTPStatusError::text().
quillmere::Error MakeHTTPStatusError(int statusCode, std::string status);

// A transport error (Errc::Transport): a failed HTTP exchange below the status level.
quillmere::Error MakeTransportError(std::string text);

// True for a chain holding a status 404, 408, 429, 500, 502, 503 or 504; otherwise for a
// deadline or a transport error anywhere in the chain.
bool IsRetriable(const quillmere::Error* err);
inline bool IsRetriable(const quillmere::Error& err) { return IsRetriable(&err); }

}  // namespace quillmere::client
