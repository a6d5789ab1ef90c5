// TLS credentials and the server settings of the encrypted listener (OpenSSL):
// a certificate chain and its private key as PEM texts, checked before they are
// used or kept; a self-signed certificate made for the device when it has none;
// and the server context that every encrypted connection is made from.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/error.hpp"
#include "common/record.hpp"

namespace tarvo::tls {

// A certificate chain (the server's own certificate first, then the ones that
// sign it) and the private key of the first, both as PEM texts.
struct Credentials {
  std::string chain;
  std::string key;
  static constexpr auto fields() {
    return std::tuple{record::field("chain", &Credentials::chain),
                      record::field("key", &Credentials::key)};
  }
};

// Bounds of what is parsed at all: a chain is a handful of certificates, a key
// a few kilobytes even for RSA 8192; both together fit one message to the
// executor.
inline constexpr std::size_t kMaxChain = 40 * 1024;
inline constexpr std::size_t kMaxKey = 16 * 1024;
inline constexpr std::size_t kMaxChainCertificates = 8;

// What the page shows of the certificate in use (the first of the chain).
struct CertificateInfo {
  // SHA-256 of the certificate (DER), as upper-case hex pairs joined by ':', as
  // browsers show it.
  std::string fingerprint;
  std::string subject;  // one line, RFC 2253 ("CN=gateway,O=...")
  std::string issuer;
  std::int64_t notBefore = 0;  // seconds since 1970, UTC
  std::int64_t notAfter = 0;
  std::vector<std::string> names;  // subject alternative names: DNS names and addresses
  std::string keyType;             // "EC P-256", "RSA 2048", ...
  bool selfSigned = false;
};

// Parses and checks a pair: every PEM block of the chain is a certificate (at
// least one, at most kMaxChainCertificates), the key is a private key and the
// first certificate's, and that certificate is valid at `now`. Failures are
// kInvalidInput with a text that says which rule failed.
Result<CertificateInfo> check(const Credentials& credentials, std::time_t now);

// How long a certificate made by the device stays valid: the longest period
// that clients and scanners still accept.
inline constexpr int kSelfSignedDays = 825;

// A self-signed ECDSA P-256 certificate and its key for `hostName` (also its
// common name), "localhost" and the `addresses` (IPv4 or IPv6 texts; others
// are skipped), valid for kSelfSignedDays from an hour before `now`.
Result<Credentials> makeSelfSigned(std::string_view hostName,
                                   const std::vector<std::string>& addresses, std::time_t now);

// "2026-12-15T00:48:19Z".
std::string utcText(std::int64_t seconds);

// The settings of every encrypted connection, made from one pair: TLS 1.2 and
// 1.3 only, forward-secret key exchanges only, the server's session cache for
// resumption (no tickets whose key would outlive the sessions), no
// renegotiation, and the kernel's TLS for sending where it offers it. Shared by
// the connections made from it; a replaced pair makes a new one.
class ServerContext {
 public:
  static Result<std::shared_ptr<const ServerContext>> make(const Credentials& credentials,
                                                           std::time_t now);
  ~ServerContext();
  ServerContext(const ServerContext&) = delete;
  ServerContext& operator=(const ServerContext&) = delete;

  SSL_CTX* native() const { return ctx_; }
  const CertificateInfo& info() const { return info_; }

 private:
  ServerContext() = default;
  SSL_CTX* ctx_ = nullptr;
  CertificateInfo info_;
};

}  // namespace tarvo::tls
