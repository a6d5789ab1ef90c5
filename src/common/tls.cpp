#include "common/tls.hpp"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <cstring>

namespace tarvo::tls {
namespace {

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, GENERAL_NAMES_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

// Leaves nothing of a failed call in the thread's OpenSSL error queue, which
// would otherwise be taken for the cause of the next failure on this thread.
struct ClearErrors {
  ~ClearErrors() { ERR_clear_error(); }
};

struct Pair {
  std::vector<X509Ptr> chain;
  KeyPtr key;
};

BioPtr memory(std::string_view text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

// Every PEM block in the text, which must all be certificates.
Result<std::vector<X509Ptr>> parseChain(std::string_view pem) {
  if (pem.size() > kMaxChain)
    return fail("certificate: more than " + std::to_string(kMaxChain / 1024) + " KiB",
                ErrorKind::kInvalidInput);
  BioPtr bio = memory(pem);
  std::vector<X509Ptr> chain;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) break;
    const std::string label = name;
    const unsigned char* p = data;
    X509Ptr cert;
    if (label == "CERTIFICATE") cert.reset(d2i_X509(nullptr, &p, length));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    const std::string which = "certificate " + std::to_string(chain.size() + 1);
    if (label != "CERTIFICATE")
      return fail(which + ": a PEM block \"" + label + "\" where a certificate belongs",
                  ErrorKind::kInvalidInput);
    if (!cert) return fail(which + ": does not parse", ErrorKind::kInvalidInput);
    if (chain.size() == kMaxChainCertificates)
      return fail("certificate: more than " + std::to_string(kMaxChainCertificates) +
                      " certificates in the chain",
                  ErrorKind::kInvalidInput);
    chain.push_back(std::move(cert));
  }
  if (chain.empty())
    return fail("certificate: no certificate in PEM form", ErrorKind::kInvalidInput);
  return chain;
}

// An encrypted key would need a pass phrase that the service has no way to ask
// for: refused like any other key that does not parse.
int noPassphrase(char*, int, int, void*) {
  return -1;
}

Result<KeyPtr> parseKey(std::string_view pem) {
  if (pem.size() > kMaxKey)
    return fail("key: more than " + std::to_string(kMaxKey / 1024) + " KiB",
                ErrorKind::kInvalidInput);
  BioPtr bio = memory(pem);
  KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr));
  if (!key)
    return fail("key: no private key in PEM form (or one protected by a pass phrase)",
                ErrorKind::kInvalidInput);
  return key;
}

std::int64_t seconds(const ASN1_TIME* t) {
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return 0;
  return static_cast<std::int64_t>(::timegm(&tm));
}

std::string nameText(const X509_NAME* name) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  return bioText(bio.get());
}

std::string keyType(EVP_PKEY* key) {
  const int id = EVP_PKEY_get_base_id(key);
  if (id == EVP_PKEY_RSA) return "RSA " + std::to_string(EVP_PKEY_get_bits(key));
  if (id == EVP_PKEY_EC) {
    char group[64] = "";
    std::size_t len = 0;
    if (EVP_PKEY_get_group_name(key, group, sizeof group, &len) == 1) {
      const char* nist = EC_curve_nid2nist(OBJ_sn2nid(group));
      return std::string("EC ") + (nist != nullptr ? nist : group);
    }
    return "EC";
  }
  const char* sn = OBJ_nid2sn(id);
  return sn != nullptr ? sn : "unknown";
}

std::vector<std::string> altNames(X509* cert) {
  std::vector<std::string> out;
  NamesPtr names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  if (!names) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names.get(), i);
    if (g->type == GEN_DNS) {
      const ASN1_STRING* s = g->d.dNSName;
      out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                       static_cast<std::size_t>(ASN1_STRING_length(s)));
    } else if (g->type == GEN_IPADD) {
      const ASN1_OCTET_STRING* s = g->d.iPAddress;
      const int len = ASN1_STRING_length(s);
      char text[INET6_ADDRSTRLEN] = "";
      if ((len == 4 || len == 16) &&
          ::inet_ntop(len == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(s), text, sizeof text))
        out.emplace_back(text);
    }
  }
  return out;
}

CertificateInfo describe(X509* cert, EVP_PKEY* key) {
  CertificateInfo info;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (X509_digest(cert, EVP_sha256(), digest, &n) == 1) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (unsigned int i = 0; i < n; ++i) {
      if (i > 0) info.fingerprint += ':';
      info.fingerprint += kHex[digest[i] >> 4];
      info.fingerprint += kHex[digest[i] & 15];
    }
  }
  info.subject = nameText(X509_get_subject_name(cert));
  info.issuer = nameText(X509_get_issuer_name(cert));
  info.notBefore = seconds(X509_get0_notBefore(cert));
  info.notAfter = seconds(X509_get0_notAfter(cert));
  info.names = altNames(cert);
  info.keyType = keyType(key);
  info.selfSigned = X509_self_signed(cert, 1) == 1;
  return info;
}

Result<Pair> parsePair(const Credentials& c) {
  auto chain = parseChain(c.chain);
  if (!chain) return fail(chain.error());
  auto key = parseKey(c.key);
  if (!key) return fail(key.error());
  if (X509_check_private_key(chain->front().get(), key->get()) != 1)
    return fail("the key is not the certificate's", ErrorKind::kInvalidInput);
  return Pair{std::move(*chain), std::move(*key)};
}

Result<CertificateInfo> checkPair(const Pair& pair, std::time_t now) {
  X509* leaf = pair.chain.front().get();
  if (X509_cmp_time(X509_get0_notAfter(leaf), &now) <= 0)
    return fail("the certificate expired on " + utcText(seconds(X509_get0_notAfter(leaf))),
                ErrorKind::kInvalidInput);
  if (X509_cmp_time(X509_get0_notBefore(leaf), &now) >= 0)
    return fail("the certificate is valid only from " + utcText(seconds(X509_get0_notBefore(leaf))),
                ErrorKind::kInvalidInput);
  return describe(leaf, pair.key.get());
}

// A host name as a DNS name may spell it; anything else is left out of the
// certificate rather than written into its extension's text.
bool dnsName(std::string_view name) {
  if (name.empty() || name.size() > 253 || name.front() == '.' || name.front() == '-') return false;
  for (char ch : name) {
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                    (ch >= '0' && ch <= '9') || ch == '-' || ch == '.';
    if (!ok) return false;
  }
  return true;
}

bool address(const std::string& text) {
  std::array<unsigned char, 16> raw{};
  return ::inet_pton(AF_INET, text.c_str(), raw.data()) == 1 ||
         ::inet_pton(AF_INET6, text.c_str(), raw.data()) == 1;
}

Status addExtension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1)
    return fail(std::string("certificate extension ") + OBJ_nid2sn(nid) + ": " + value);
  return {};
}

}  // namespace

std::string utcText(std::int64_t secs) {
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char out[32];
  std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return out;
}

Result<CertificateInfo> check(const Credentials& credentials, std::time_t now) {
  ClearErrors clear;
  auto pair = parsePair(credentials);
  if (!pair) return fail(pair.error());
  return checkPair(*pair, now);
}

Result<Credentials> makeSelfSigned(std::string_view hostName,
                                   const std::vector<std::string>& addresses, std::time_t now) {
  ClearErrors clear;
  KeyPtr key(EVP_EC_gen("P-256"));
  X509Ptr cert(X509_new());
  if (!key || !cert) return fail("make a key: out of memory");
  const std::string host = dnsName(hostName) ? std::string(hostName) : "localhost";

  X509_set_version(cert.get(), X509_VERSION_3);
  // A random serial: a browser that kept an exception for an earlier certificate
  // of the same name must not take this one for it.
  std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>> serial(BN_new());
  if (!serial || BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr)
    return fail("make a certificate: no serial number");
  // An hour's slack for clients whose clock is behind, within the period.
  X509_time_adj_ex(X509_getm_notBefore(cert.get()), 0, -3600, &now);
  X509_time_adj_ex(X509_getm_notAfter(cert.get()), kSelfSignedDays, -3600, &now);
  X509_NAME* name = X509_get_subject_name(cert.get());
  // A common name holds 64 characters at most; the full name is in the
  // alternative names, which are what clients compare.
  const std::string cn = host.substr(0, 64);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());

  std::string alt = "DNS:" + host;
  if (host != "localhost") alt += ",DNS:localhost";
  for (const std::string& a : addresses)
    if (address(a)) alt += ",IP:" + a;
  for (auto [nid, value] : {std::pair{NID_basic_constraints, std::string("critical,CA:FALSE")},
                            {NID_key_usage, "critical,digitalSignature"},
                            {NID_ext_key_usage, "serverAuth"},
                            {NID_subject_key_identifier, "hash"},
                            {NID_subject_alt_name, alt}}) {
    if (auto st = addExtension(cert.get(), nid, value); !st) return fail(st.error());
  }
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0)
    return fail("make a certificate: signing failed");

  BioPtr certOut(BIO_new(BIO_s_mem()));
  BioPtr keyOut(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_X509(certOut.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey(keyOut.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return fail("make a certificate: PEM output failed");
  return Credentials{bioText(certOut.get()), bioText(keyOut.get())};
}

ServerContext::~ServerContext() {
  SSL_CTX_free(ctx_);
}

Result<std::shared_ptr<const ServerContext>> ServerContext::make(const Credentials& credentials,
                                                                 std::time_t now) {
  ClearErrors clear;
  auto pair = parsePair(credentials);
  if (!pair) return fail(pair.error());
  auto info = checkPair(*pair, now);
  if (!info) return fail(info.error());

  std::shared_ptr<ServerContext> c(new ServerContext());
  c->info_ = std::move(*info);
  c->ctx_ = SSL_CTX_new(TLS_server_method());
  SSL_CTX* ctx = c->ctx_;
  if (ctx == nullptr) return fail("TLS context: out of memory");
  // The intermediate profile of the common server guidelines: TLS 1.2 and 1.3,
  // AEAD suites with ECDHE or DHE (ffdhe2048 and up) key exchange. The
  // server's order of them holds (scanners rate a missing order as a fault),
  // but ChaCha20 for clients that list it first (phones without AES in
  // hardware).
  static constexpr char kTls12Suites[] =
      "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
      "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
      "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
      "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:DHE-RSA-CHACHA20-POLY1305";
  static constexpr char kTls13Suites[] =
      "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
  bool ok = SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1 &&
            SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) == 1 &&
            SSL_CTX_set_cipher_list(ctx, kTls12Suites) == 1 &&
            SSL_CTX_set_ciphersuites(ctx, kTls13Suites) == 1 &&
            SSL_CTX_set1_groups_list(ctx, "X25519:prime256v1:secp384r1") == 1 &&
            SSL_CTX_set_dh_auto(ctx, 1) == 1;
  // No renegotiation (a client could make the server work without end), no
  // tickets: resumption is by the server's own cache (TLS 1.2 session ids, TLS
  // 1.3 tickets that only name a cached session), so no long-lived ticket key
  // can open recorded sessions. The kernel's TLS takes over the records where
  // the kernel offers it, so that files go out with sendfile.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_NO_TICKET |
                               SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_PRIORITIZE_CHACHA |
                               SSL_OP_ENABLE_KTLS);
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                            SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
  static constexpr unsigned char kSessionContext[] = "tarvo-webapi";
  ok = ok && SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1) == 1;
  // A day, as the profile has it; entries beyond the cache's size push out the
  // oldest, so its memory stays bounded (a few MiB) however many clients come.
  SSL_CTX_set_timeout(ctx, 24 * 3600);
  SSL_CTX_sess_set_cache_size(ctx, 4096);
  SSL_CTX_set_num_tickets(ctx, 1);
  ok = ok && SSL_CTX_use_certificate(ctx, pair->chain.front().get()) == 1;
  for (std::size_t i = 1; ok && i < pair->chain.size(); ++i)
    ok = SSL_CTX_add1_chain_cert(ctx, pair->chain[i].get()) == 1;
  ok = ok && SSL_CTX_use_PrivateKey(ctx, pair->key.get()) == 1 &&
       SSL_CTX_check_private_key(ctx) == 1;
  if (!ok) {
    char why[256] = "";
    ERR_error_string_n(ERR_peek_last_error(), why, sizeof why);
    return fail(std::string("TLS context: ") + why);
  }
  return std::shared_ptr<const ServerContext>(std::move(c));
}

}  // namespace tarvo::tls
