/*
 * Reads and replaces the certificate of the encrypted listener, and both answer with the same JSON
 * description built by replyCertificate. getCertificate answers 404 when there is no certificate
 * and 500 on any other failure. setCertificate binds the body's PEM certificate and key, passes
 * them to helper::replaceTlsCertificate, and answers 400 when that call reports invalid input.
 */
#include "handler/certificate.hpp"

#include <boost/json.hpp>

#include "common/envelope.hpp"
#include "common/json_bind.hpp"
#include "config/certificate.hpp"
#include "helper/tls_credentials.hpp"

namespace tarvo::handler {
namespace {

// The two validity times go out as text from tls::utcText, and the alternative names are copied
// one by one into a JSON array.
void replyCertificate(http::Response& res, const tls::CertificateInfo& info) {
  boost::json::array names;
  for (const std::string& n : info.names)
    names.emplace_back(n);
  http::replyMessage(res, 200,
                     boost::json::object{{"fingerprint", info.fingerprint},
                                         {"subject", info.subject},
                                         {"issuer", info.issuer},
                                         {"notBefore", tls::utcText(info.notBefore)},
                                         {"notAfter", tls::utcText(info.notAfter)},
                                         {"names", std::move(names)},
                                         {"keyType", info.keyType},
                                         {"selfSigned", info.selfSigned}});
}

}  // namespace

void getCertificate(http::Request&, http::Response& res) {
  auto info = helper::tlsCertificate();
  if (!info)
    return http::replyError(res, info.error().is(ErrorKind::kNotFound) ? 404 : 500,
                            info.error().message());
  replyCertificate(res, *info);
}

void setCertificate(http::Request& req, http::Response& res) {
  auto body = json::bind<config::CertificatePair>(req.body);
  if (!body) return http::replyError(res, 400, "invalid JSON: " + body.error().message());
  auto info = helper::replaceTlsCertificate(tls::Credentials{body->certificate, body->key});
  // Only an invalid-input error is the caller's fault and gets 400; every other replacement
  // failure gets 500.
  if (!info)
    return http::replyError(res, info.error().is(ErrorKind::kInvalidInput) ? 400 : 500,
                            info.error().message());
  replyCertificate(res, *info);
}

}  // namespace tarvo::handler
