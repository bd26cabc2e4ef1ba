// Enrollment runs before the agent has a client certificate: a plain HTTPS client of its
// own that trusts the system roots only and honours the proxy environment. What it returns
// is stored as the agent's identity, so the answer is checked here first: a certificate the
// client could not load, or a server identifier the configuration refuses, would leave a
// host that enrolled once and then never starts again.
#include <openssl/err.h>
#include <openssl/pem.h>

#include <charconv>
#include <cstdint>
#include <memory>

#include "client/client.h"
#include "client/internal.h"
#include "common/strings.h"

namespace quillmere::client {
namespace {

constexpr std::string_view kDecodeMessage = "decode enroll response";

// The identifier goes into every request path and into the configuration, whose check
// wants a signed 64-bit decimal number: digits only, so it can name nothing but itself.
Status checkServerID(std::string_view received) {
  const std::string_view id = strings::TrimSpace(received);
  const std::string cited = strings::Quote(strings::Clip(received));
  if (id.empty() || id.find_first_not_of("0123456789") != std::string_view::npos) {
    return Fail(cited + " is not a decimal number");
  }
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), value);
  if (ec != std::errc() || end != id.data() + id.size()) return Fail(cited + " is out of range");
  return {};
}

// The token is sent in every later request's Authorization header: a control character
// there would let the server's answer add header lines of its own, and the configuration
// refuses "<" and ">" as a placeholder, so such a token would stop every later start.
Status checkAgentToken(std::string_view token) {
  for (char c : token) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return Fail("contains a control character");
    if (c == '<' || c == '>') return Fail("contains \"<\" or \">\"");
  }
  return {};
}

// True when `cert` certifies the public key of the request the agent sent.
bool certifiesRequestKey(X509* cert, std::string_view csrPEM) {
  const BioPtr bio = memoryBio(csrPEM);
  const X509ReqPtr csr(bio ? PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  const EVP_PKEY* requested = csr ? X509_REQ_get0_pubkey(csr.get()) : nullptr;
  const EVP_PKEY* certified = X509_get0_pubkey(cert);
  const bool same =
      requested != nullptr && certified != nullptr && EVP_PKEY_eq(requested, certified) == 1;
  ERR_clear_error();
  return same;
}

}  // namespace

Status checkEnrollResponse(const EnrollResponse& resp, std::string_view csrPEM) {
  if (resp.ServerID.empty() || resp.ClientCert.empty() || resp.CACert.empty()) {
    return Fail("enroll response missing required fields");
  }
  if (Status s = checkServerID(resp.ServerID); !s) {
    return FailWrap("enroll response server_id invalid", s.error());
  }
  if (Status s = checkAgentToken(strings::TrimSpace(resp.AgentToken)); !s) {
    return FailWrap("enroll response agent_api_token invalid", s.error());
  }
  StatusOr<std::vector<X509Ptr>> chain = readCertificateBlocks(resp.ClientCert);
  if (!chain) return FailWrap("enroll response client_cert_pem invalid", chain.error());
  if (!certifiesRequestKey(chain->front().get(), csrPEM)) {
    return Fail(
        "enroll response client_cert_pem invalid: the certificate is not for the agent's key");
  }
  StatusOr<std::vector<X509Ptr>> ca = readCertificateBlocks(resp.CACert);
  if (!ca) return FailWrap("enroll response ca_cert_pem invalid", ca.error());
  return {};
}

StatusOr<EnrollResponse> Enroll(const Context& ctx, std::string_view serverURL,
                                const EnrollRequest& req) {
  const std::string_view base = trimTrailingSlashes(serverURL);
  if (base.empty()) return Fail("server url is required");
  const std::string encoded = EncodeJson(req);
  const std::string_view body = encoded;

  auto tls = std::make_shared<TLSConfig>();
  tls->store = systemTrustStore();
  if (!tls->store) return Fail("out of memory building the trust store");
  StatusOr<std::unique_ptr<HTTPTransport>> http = HTTPTransport::Make(tls, Proxy::FromEnvironment);
  if (!http) return Fail(http.error());

  HTTPRequest request;
  request.method = "POST";
  request.url = std::string(base) + "/agent/enroll";
  request.body = &body;
  request.headers.emplace_back("Content-Type: application/json");
  if (Status s = checkRequestURL(request.url); !s)
    return FailWrap("build enroll request", s.error());

  StatusOr<HTTPResponse> response = (*http)->Do(ctx, request, true);
  if (!response) return FailWrap("enroll request", response.error());
  if (response->statusCode != 200) return Fail("enroll failed: status " + response->status);
  if (response->tooLarge) {
    return FailWrap(kDecodeMessage, answerTooLargeError(request.maxAnswerBytes));
  }
  StatusOr<EnrollResponse> decoded = DecodeEnrollResponse(response->body);
  if (!decoded) return FailWrap(kDecodeMessage, decoded.error());
  RETURN_IF_ERROR(checkEnrollResponse(*decoded, req.CSRPEM));
  return decoded;
}

}  // namespace quillmere::client
