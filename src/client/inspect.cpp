// What the client can tell about itself without a call: the certificates it presents and
// meets, and where the server URL points. Read only; the agent's checks and warnings use it.
#include <openssl/asn1.h>
#include <openssl/err.h>
#include <time.h>

#include <string>

#include "client/client.h"
#include "client/internal.h"

namespace quillmere::client {
namespace {

// An ASN.1 time as seconds since the epoch; the epoch itself when OpenSSL cannot read it,
// which a validity check then takes for long past.
std::chrono::sys_seconds toSysSeconds(const ASN1_TIME* t) {
  struct tm parts {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &parts) != 1) return {};
  return std::chrono::sys_seconds(std::chrono::seconds(::timegm(&parts)));
}

std::string subjectText(const X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) return {};
  X509_NAME_print_ex(bio.get(), X509_get_subject_name(cert), 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  return length > 0 ? std::string(data, static_cast<std::size_t>(length)) : std::string();
}

}  // namespace

CertificateFacts certificateFacts(const X509* cert) {
  CertificateFacts facts;
  if (cert == nullptr) return facts;
  facts.subject = subjectText(cert);
  facts.notBefore = toSysSeconds(X509_get0_notBefore(cert));
  facts.notAfter = toSysSeconds(X509_get0_notAfter(cert));
  ERR_clear_error();
  return facts;
}

CertificateFacts Client::ClientCertificate() const { return certificateFacts(tlsCfg_->cert.get()); }

StatusOr<CertificateFacts> InspectClientCertificate(const config::Config& cfg) {
  TLSConfig tls;
  RETURN_IF_ERROR(loadClientCertificate(cfg.ClientCertPath(), cfg.ClientKeyPath(), tls));
  return certificateFacts(tls.cert.get());
}

StatusOr<Endpoint> EndpointOf(std::string_view serverURL) {
  const std::string_view url = trimTrailingSlashes(serverURL);
  if (url.empty()) return Fail("server url is required");
  ASSIGN_OR_RETURN(ServerAddress address, parseServerAddress(url));
  return Endpoint{.scheme = std::move(address.scheme),
                  .host = std::move(address.host),
                  .port = address.addr.substr(address.addr.rfind(':') + 1)};
}

}  // namespace quillmere::client
