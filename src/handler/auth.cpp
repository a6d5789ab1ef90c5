#include "handler/auth.hpp"

#include <string>
#include <string_view>

#include <boost/json/string.hpp>

#include "common/envelope.hpp"
#include "common/json_bind.hpp"
#include "common/text.hpp"
#include "config/user.hpp"
#include "database/users.hpp"
#include "handler/reply.hpp"
#include "helper/login_throttle.hpp"
#include "helper/session.hpp"

namespace tarvo::handler {

bool requireToken(const http::Request& req, http::Response& res) {
  // "Bearer", in any letter case, one blank and the token.
  constexpr std::string_view kScheme = "Bearer ";
  auto auth = req.header("Authorization");
  if (!auth || auth->size() <= kScheme.size() || !ascii::istarts_with(*auth, kScheme)) {
    http::reply_error(res, 401, "token required");
    return false;
  }
  if (!helper::VerifyToken(auth->substr(kScheme.size()), helper::NowSeconds())) {
    http::reply_error(res, 401, "invalid credentials");
    return false;
  }
  return true;
}

void Login(http::Request& req, http::Response& res) {
  auto attempt = helper::LoginAttempt::begin(req.remote_addr);
  if (!attempt.admitted()) return replyLockedOut(res, attempt);
  auto creds = json::bind<config::Credentials>(req.body);
  if (!creds) return http::reply_error(res, 400, "invalid JSON: " + creds.error().message());
  auto valid = database::CheckCredentials(creds->Username, creds->Password);
  if (!valid && valid.error().is(ErrorKind::kBusy)) return replyBusy(res, valid.error());
  if (!valid) return http::reply_error(res, 500, valid.error().message());
  if (!*valid) {
    attempt.failed();
    return http::reply_error(res, 401, "invalid credentials");
  }
  attempt.succeeded();
  auto lifetime = creds->RememberMe ? helper::kRememberedLifetime : helper::kSessionLifetime;
  auto token = helper::SignToken(creds->Username, helper::NowSeconds() + lifetime);
  if (!token) return http::reply_error(res, 500, token.error().message());
  http::reply_message(res, 200, boost::json::string(*token));
}

}  // namespace tarvo::handler
