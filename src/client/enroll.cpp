// Enrollment runs before the agent has a client certificate: a plain HTTPS client of its
// own that trusts the system roots only and honours the proxy environment.
#include <memory>

#include "client/client.h"
#include "client/internal.h"

namespace quillmere::client {

Result<EnrollResponse> Enroll(const Context& ctx, std::string_view serverURL,
                              const EnrollRequest& req) {
  const std::string_view base = trimTrailingSlashes(serverURL);
  if (base.empty()) return Fail("server url is required");
  const std::string encoded = EncodeJson(req);
  const std::string_view body = encoded;

  auto tls = std::make_shared<TLSConfig>();
  tls->store = systemTrustStore();
  if (!tls->store) return Fail("out of memory building the trust store");
  Result<std::unique_ptr<HTTPTransport>> http = HTTPTransport::Make(tls, Proxy::FromEnvironment);
  if (!http) return Fail(http.error());

  HTTPRequest request;
  request.method = "POST";
  request.url = std::string(base) + "/agent/enroll";
  request.body = &body;
  request.headers.emplace_back("Content-Type: application/json");
  if (Status s = checkRequestURL(request.url); !s)
    return FailWrap("build enroll request", s.error());

  Result<HTTPResponse> response = (*http)->Do(ctx, request, true);
  if (!response) return FailWrap("enroll request", response.error());
  if (response->statusCode != 200) return Fail("enroll failed: status " + response->status);
  if (response->tooLarge) {
    return FailWrap("decode enroll response", answerTooLargeError(request.maxAnswerBytes));
  }
  Result<EnrollResponse> decoded = DecodeEnrollResponse(response->body);
  if (!decoded) return FailWrap("decode enroll response", decoded.error());
  if (decoded->ServerID.empty() || decoded->ClientCert.empty() || decoded->CACert.empty()) {
    return Fail("enroll response missing required fields");
  }
  return decoded;
}

}  // namespace quillmere::client
