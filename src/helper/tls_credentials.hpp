// The certificate and key of the encrypted listener: kept as PEM files in
// /etc/tarvo-gateway (the key root's, mode 0600), made by the device itself on
// its first start, replaceable from the page. Reading, making and replacing the
// files is root's work, the executor's (exec_catalogue.hpp); the front holds
// the server context made from them, which new connections take.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/tls.hpp"

namespace tarvo::helper {

// The kept pair; when neither file exists, a self-signed certificate for this
// host (its name, "localhost" and its addresses) is made, kept and its
// fingerprint logged. One file without the other is an error (nothing is
// overwritten). Performed by the executor when one is in use
// (exec_client.hpp); openTlsCredentialsHere is the run itself.
Result<tls::Credentials> openTlsCredentials();
Result<tls::Credentials> openTlsCredentialsHere();

// Keeps a checked pair in place of the one kept (the key first, each file
// replaced atomically, the key with mode 0600). The pair is checked again
// here: whoever asks is not trusted to have done it.
Status replaceTlsCredentialsFiles(const tls::Credentials& credentials);
Status replaceTlsCredentialsHere(const tls::Credentials& credentials);

// The host's name and its addresses (IPv4 and IPv6, link-local ones left out),
// as a certificate made for it names them.
std::string hostName();
std::vector<std::string> hostAddresses();

// ---- the front's context in use

// Opens the kept pair (or has it made) and puts its server context in use.
// A failure leaves none in use: encrypted connections are then closed at once
// until a replacement puts one in use.
Status loadTlsCredentials();

// The context new encrypted connections take; nullptr when there is none.
std::shared_ptr<const tls::ServerContext> currentTlsContext();

// The certificate in use (kNotFound when there is none).
Result<tls::CertificateInfo> tlsCertificate();

// Checks the pair (kInvalidInput with the rule it breaks), has it kept, and
// puts it in use for the connections that come after; those open keep theirs.
Result<tls::CertificateInfo> replaceTlsCertificate(const tls::Credentials& credentials);

}  // namespace tarvo::helper
