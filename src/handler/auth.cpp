#include "handler/auth.hpp"

#include <string>
#include <string_view>

#include <boost/json/string.hpp>

#include "common/envelope.hpp"
#include "common/json_bind.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "config/user.hpp"
#include "database/users.hpp"
#include "handler/reply.hpp"
#include "helper/first_setup.hpp"
#include "helper/login_throttle.hpp"
#include "helper/session.hpp"

namespace tarvo::handler {

namespace {

// The token of "Bearer <token>", the scheme word in any letter case; empty when
// the header is missing or has another form.
std::string_view bearerToken(const http::Request& req) {
  constexpr std::string_view kScheme = "Bearer ";
  auto auth = req.header("Authorization");
  if (!auth || auth->size() <= kScheme.size() || !ascii::istartsWith(*auth, kScheme)) return {};
  return auth->substr(kScheme.size());
}

}  // namespace

bool requireToken(const http::Request& req, http::Response& res) {
  std::string_view token = bearerToken(req);
  if (token.empty()) {
    http::replyError(res, 401, "token required");
    return false;
  }
  // An ended token is refused exactly as one that fails verification.
  if (!helper::AcceptToken(token, helper::nowSeconds())) {
    http::replyError(res, 401, "invalid credentials");
    return false;
  }
  return true;
}

void setupNeeded(http::Request&, http::Response& res) {
  auto exists = database::adminExists();
  if (!exists) return http::replyError(res, 500, exists.error().message());
  http::replyMessage(res, 200, !*exists);
}

void setupAdmin(http::Request& req, http::Response& res) {
  constexpr std::string_view kExists = "the administrator account exists already";
  auto exists = database::adminExists();
  if (!exists) return http::replyError(res, 500, exists.error().message());
  if (*exists) return http::replyError(res, 409, kExists);
  auto attempt = helper::LoginAttempt::begin(req.remoteAddr);
  if (!attempt.admitted()) return replyLockedOut(res, attempt);
  auto body = json::bind<config::SetupAdmin>(req.body);
  if (!body) return http::replyError(res, 400, "invalid JSON: " + body.error().message());
  auto matches = helper::CheckSetupCode(body->Code);
  if (!matches) return http::replyError(res, 500, matches.error().message());
  if (!*matches) {
    attempt.failed();
    return http::replyError(res, 401, "invalid setup code");
  }
  if (auto st = database::createAdmin(body->Password); !st) {
    // A right code with a password the rule refuses is no failed attempt.
    attempt.succeeded();
    if (st.error().is(ErrorKind::kBusy)) return replyBusy(res, st.error());
    if (st.error().is(ErrorKind::kInvalidInput))
      return http::replyError(res, 400, st.error().message());
    if (st.error().is(ErrorKind::kAlreadyExists)) return http::replyError(res, 409, kExists);
    return http::replyError(res, 500, st.error().message());
  }
  attempt.succeeded();
  // The account is made: a code left behind would open nothing, as every
  // setup is refused from now on; it is removed all the same, and said.
  if (auto cleared = helper::ClearSetupCode(); !cleared)
    log::line("setup code cannot be removed: " + cleared.error().message());
  log::line("The administrator account was created with the setup code");
  http::replyEmpty(res, 200);
}

void logout(http::Request& req, http::Response& res) {
  // requireToken has accepted the token; it may have expired in between.
  auto st = helper::endToken(bearerToken(req));
  if (!st && st.error().is(ErrorKind::kDenied))
    return http::replyError(res, 401, "invalid credentials");
  replyDone(res, st);
}

void logoutEverywhere(http::Request&, http::Response& res) {
  replyDone(res, helper::endAllTokens());
}

void Login(http::Request& req, http::Response& res) {
  auto attempt = helper::LoginAttempt::begin(req.remoteAddr);
  if (!attempt.admitted()) return replyLockedOut(res, attempt);
  auto creds = json::bind<config::Credentials>(req.body);
  if (!creds) return http::replyError(res, 400, "invalid JSON: " + creds.error().message());
  auto valid = database::checkCredentials(creds->Username, creds->Password);
  if (!valid && valid.error().is(ErrorKind::kBusy)) return replyBusy(res, valid.error());
  if (!valid) return http::replyError(res, 500, valid.error().message());
  if (!*valid) {
    attempt.failed();
    return http::replyError(res, 401, "invalid credentials");
  }
  attempt.succeeded();
  auto lifetime = creds->RememberMe ? helper::kRememberedLifetime : helper::kSessionLifetime;
  auto token = helper::issueToken(creds->Username, lifetime);
  if (!token) return http::replyError(res, 500, token.error().message());
  http::replyMessage(res, 200, boost::json::string(*token));
}

}  // namespace tarvo::handler
