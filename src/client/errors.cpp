/*
 * Builds status errors around a typed payload and transport errors around a code, the marks the
 * retry rule then looks for.
 */
#include "client/errors.h"

namespace quillmere::client {

quillmere::Error MakeHTTPStatusError(int statusCode, std::string status) {
  HTTPStatusError payload{statusCode, std::move(status)};
  // Built before the payload is moved from, since text() reads its Status.
  std::string text = payload.text();
  return quillmere::Error::WithPayload(std::move(text), std::move(payload));
}

quillmere::Error MakeTransportError(std::string text) {
  return quillmere::Error(std::move(text), Errc::Transport);
}

bool IsRetriable(const quillmere::Error* err) {
  if (err == nullptr) return false;
  if (const HTTPStatusError* status = err->find<HTTPStatusError>()) {
    switch (status->StatusCode) {
      case 404:
      case 408:
      case 429:
      case 500:
      case 502:
      case 503:
      case 504:
        return true;
      default:
        // Any other status, say 400, settles it: a transport code in the same chain no longer
        // counts.
        return false;
    }
  }
  return err->is(Errc::DeadlineExceeded) || err->is(Errc::Transport);
}

}  // namespace quillmere::client
