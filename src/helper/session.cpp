#include "helper/session.hpp"

#include <sodium.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <optional>

#include <boost/json.hpp>

#include "common/file.hpp"
#include "common/json_write.hpp"
#include "common/log.hpp"
#include "config/paths.hpp"
#include "database/sessions.hpp"

namespace tarvo::helper {
namespace {

constexpr int kB64 = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
constexpr std::size_t kKeyBytes = 32;

using Mac = std::array<unsigned char, crypto_auth_hmacsha256_BYTES>;

// Set once at start before serving, only read afterwards.
std::string& serverSecret() {
  static std::string key;
  return key;
}

bool sodiumReady() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::string encode(std::string_view bin) {
  std::string out(sodium_base64_ENCODED_LEN(bin.size(), kB64), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bin.data()),
                    bin.size(), kB64);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// Strict: only the URL-safe alphabet, no padding, no stray bits.
std::optional<std::string> decode(std::string_view text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, nullptr, kB64) != 0) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

std::optional<boost::json::object> decodeObject(std::string_view part) {
  auto text = decode(part);
  if (!text) return std::nullopt;
  boost::json::error_code ec;
  boost::json::value v = boost::json::parse(*text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.as_object());
}

Mac sign(std::string_view key, std::string_view data) {
  // The streaming form takes a key of any length, as HMAC does.
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, reinterpret_cast<const unsigned char*>(key.data()), key.size());
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(data.data()),
                                data.size());
  Mac mac;
  crypto_auth_hmacsha256_final(&st, mac.data());
  sodium_memzero(&st, sizeof st);
  return mac;
}

const std::string& headerPart() {
  static const std::string part = encode(R"({"alg":"HS256","typ":"JWT"})");
  return part;
}

std::optional<std::string> readKeyFile(const std::string& path) {
  auto key = readWholeFile(path);
  if (!key || key->size() != kKeyBytes) return std::nullopt;  // damaged: a fresh key replaces it
  return std::move(*key);
}

// Replaced atomically, so that a crash never leaves a half-written key behind.
Status writeKeyFile(const std::string& path, const std::string& key) {
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(Error::fromErrno("mkdir", dir.string(), ec.value()));
  return replaceFile(path, key, 0600);
}

}  // namespace

std::string sessionKeyPath() {
  return config::stateDir() + "/session.key";
}

void loadServerSecret() {
  if (const char* env = std::getenv("SERVER_SECRET"); env != nullptr && *env != '\0') {
    serverSecret() = env;
    if (serverSecret().size() < kKeyBytes)
      log::line("SERVER_SECRET is weak: shorter than " + std::to_string(kKeyBytes) +
                " bytes, its session tokens can be forged by guessing it");
    return;
  }
  std::string path = sessionKeyPath();
  if (auto kept = readKeyFile(path)) {
    serverSecret() = std::move(*kept);
    log::line("SERVER_SECRET is not set: sessions are signed with the generated key in " + path);
    return;
  }
  std::string key(kKeyBytes, '\0');
  if (!sodiumReady()) std::abort();  // no source of random bytes: never run without a key
  randombytes_buf(key.data(), key.size());
  if (auto saved = writeKeyFile(path, key); !saved) {
    log::line("SERVER_SECRET is not set and the generated signing key cannot be saved (" +
              saved.error().message() + "): sessions end when the service stops");
  } else {
    log::line("SERVER_SECRET is not set: sessions are signed with the generated key in " + path);
  }
  serverSecret() = std::move(key);
}

Result<std::string> signToken(std::string_view username, std::int64_t exp) {
  const std::string& key = serverSecret();
  if (key.empty()) return fail("no signing key");
  if (!sodiumReady()) return fail("libsodium cannot be initialised");
  boost::json::object claims;
  claims["exp"] = exp;
  claims["username"] = username;
  std::string token = headerPart();
  token += '.';
  token += encode(json::serialize(claims));
  Mac mac = sign(key, token);
  token += '.';
  token += encode(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
  return token;
}

namespace {
// The token's "exp" when it verifies at `now` (an "exp" beyond the signed
// 64-bit range as the largest such number).
std::optional<std::int64_t> verifiedExpiry(std::string_view token, std::int64_t now) {
  const std::string& key = serverSecret();
  if (key.empty() || !sodiumReady()) return std::nullopt;
  auto d1 = token.find('.');
  if (d1 == std::string_view::npos) return std::nullopt;
  auto d2 = token.find('.', d1 + 1);
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos)
    return std::nullopt;

  // The algorithm is fixed: a header naming any other, "none" included, is refused.
  auto header = decodeObject(token.substr(0, d1));
  if (!header) return std::nullopt;
  const boost::json::value* alg = header->if_contains("alg");
  if (alg == nullptr || !alg->is_string() || alg->get_string() != "HS256") return std::nullopt;

  auto sig = decode(token.substr(d2 + 1));
  if (!sig || sig->size() != crypto_auth_hmacsha256_BYTES) return std::nullopt;
  Mac mac = sign(key, token.substr(0, d2));
  if (sodium_memcmp(mac.data(), sig->data(), mac.size()) != 0) return std::nullopt;

  auto claims = decodeObject(token.substr(d1 + 1, d2 - d1 - 1));
  if (!claims) return std::nullopt;
  const boost::json::value* exp = claims->if_contains("exp");
  if (exp == nullptr) return std::nullopt;
  constexpr std::int64_t kLast = std::numeric_limits<std::int64_t>::max();
  std::int64_t seconds = 0;
  if (exp->is_int64()) {
    seconds = exp->get_int64();
  } else if (exp->is_uint64()) {
    seconds = kLast;  // beyond every signed second count
  } else if (exp->is_double()) {
    const double d = exp->get_double();
    if (!(d > static_cast<double>(now))) return std::nullopt;
    seconds = d >= 9.2e18 ? kLast : static_cast<std::int64_t>(std::ceil(d));
  } else {
    return std::nullopt;
  }
  if (seconds <= now) return std::nullopt;
  return seconds;
}
}  // namespace

bool verifyToken(std::string_view token, std::int64_t now) {
  return verifiedExpiry(token, now).has_value();
}

bool AcceptToken(std::string_view token, std::int64_t now) {
  auto exp = verifiedExpiry(token, now);
  return exp && !database::sessionEnded(token, *exp);
}

namespace {
// A token's claims are the name and "exp" alone, so log-ins of one name in one
// second get the same string. That is harmless until a token is ended: a log-in
// right after a log-out, or after "everywhere", must not hand back the very
// string just ended. Per lifetime, the last "exp" issued and the barrier that
// "everywhere" set (tokens at or below it were issued before it) are kept, and
// an "exp" moves on past both an ended record and the barrier. The drift is a
// second or two, and only right after an end.
struct Issued {
  std::int64_t last = 0;
  std::int64_t barrier = 0;
};
std::mutex issuedMu;
std::map<std::int64_t, Issued> issued;  // by lifetime
constexpr int kMaxSteps = 64;
}  // namespace

Result<std::string> issueToken(std::string_view username, std::int64_t lifetime) {
  const std::int64_t now = nowSeconds();
  std::lock_guard lock(issuedMu);
  Issued& in = issued[lifetime];
  std::int64_t exp = std::max(now + lifetime, in.barrier + 1);
  auto token = signToken(username, exp);
  for (int step = 0; token && step < kMaxSteps && database::endedByRecord(*token); ++step)
    token = signToken(username, ++exp);
  if (!token) return token;
  if (database::endedByRecord(*token)) return fail("no token free of an ended one");
  if (auto kept = database::recordSession(*token, exp, now); !kept)
    return fail(Error::wrap("keep session: ", kept.error()));
  in.last = std::max(in.last, exp);
  return token;
}

Status endToken(std::string_view token) {
  const std::int64_t now = nowSeconds();
  auto exp = verifiedExpiry(token, now);
  if (!exp) return fail("invalid credentials", ErrorKind::kDenied);
  return database::endSession(token, *exp, now);
}

Status endAllTokens() {
  std::lock_guard lock(issuedMu);
  const std::int64_t now = nowSeconds();
  // The floor covers every token issued so far, those moved on by a second too.
  std::int64_t cover = now + kRememberedLifetime;
  for (auto& [lifetime, in] : issued) {
    in.barrier = std::max(in.barrier, in.last);
    cover = std::max(cover, in.last);
  }
  return database::endAllSessions(now, cover - now);
}

std::int64_t nowSeconds() {
  using namespace std::chrono;
  return floor<seconds>(system_clock::now()).time_since_epoch().count();
}

namespace testing {
void setServerSecret(std::string key) {
  serverSecret() = std::move(key);
  // Tokens of another key do not verify: what was issued under it is forgotten.
  std::lock_guard lock(issuedMu);
  issued.clear();
}
}  // namespace testing

}  // namespace tarvo::helper
