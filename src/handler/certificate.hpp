// Request handlers: the certificate of the encrypted listener, read and replaced.
#pragma once

#include "common/http.hpp"

namespace tarvo::handler {

// 200 with the certificate in use: its SHA-256 fingerprint, subject, issuer,
// validity, alternative names, key type and whether it signed itself; 404
// when there is none.
void getCertificate(http::Request& req, http::Response& res);
// A new pair from the JSON body {"certificate": PEM, "key": PEM}: 400 with the
// rule it breaks (the key not the certificate's, a chain or key that does not
// parse, a certificate not valid now), else kept and used for the
// connections that come after it; 200 with what getCertificate answers.
void setCertificate(http::Request& req, http::Response& res);

}  // namespace tarvo::handler
