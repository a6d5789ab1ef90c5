// Session tokens: compact JSON Web Tokens signed with HMAC-SHA256 under the
// service's signing key.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tarvo::helper {

inline constexpr std::int64_t kSessionLifetime = 86'400;        // 24 hours
inline constexpr std::int64_t kRememberedLifetime = 7'776'000;  // 90 days

// Sets the signing key once at start, before serving: SERVER_SECRET when it is
// set and not empty. Otherwise a random key generated at the first start and
// kept in sessionKeyPath() is used, so that sessions survive restarts, and one
// log line says so; if that file cannot be written the key lives for this run
// only. The key never appears in a log or an answer.
void loadServerSecret();

// <state dir>/session.key: 32 random bytes, mode 0600.
std::string sessionKeyPath();

// The token for username, expiring at exp (whole seconds since the epoch):
// base64url of {"alg":"HS256","typ":"JWT"}, of {"exp":N,"username":"..."} and
// of the HMAC-SHA256 over the first two parts, joined with ".". Fails when no
// signing key is set.
Result<std::string> signToken(std::string_view username, std::int64_t exp);

// True when token has three parts, a header naming HS256, a signature by the
// signing key and claims whose numeric "exp" lies after now.
bool verifyToken(std::string_view token, std::int64_t now);

// A token that verifies and has not been ended (see database/sessions.hpp).
bool AcceptToken(std::string_view token, std::int64_t now);

// Signs a token for username valid for `lifetime` seconds from now and keeps
// its record, so that it can be ended before its "exp".
Result<std::string> issueToken(std::string_view username, std::int64_t lifetime);

// Ends the token, which must verify: every later check refuses it.
Status endToken(std::string_view token);

// Ends every token issued so far; the ones issued afterwards run as usual.
Status endAllTokens();

// The current time in whole seconds since the epoch.
std::int64_t nowSeconds();

namespace testing {
// Replaces the signing key (empty: none).
void setServerSecret(std::string key);
}  // namespace testing

}  // namespace tarvo::helper
