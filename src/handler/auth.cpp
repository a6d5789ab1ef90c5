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
  if (!auth || auth->size() <= kScheme.size() || !ascii::istartsWith(*auth, kScheme)) {
    http::replyError(res, 401, "token required");
    return false;
  }
  if (!helper::verifyToken(auth->substr(kScheme.size()), helper::nowSeconds())) {
    http::replyError(res, 401, "invalid credentials");
    return false;
  }
  return true;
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
  auto token = helper::signToken(creds->Username, helper::nowSeconds() + lifetime);
  if (!token) return http::replyError(res, 500, token.error().message());
  http::replyMessage(res, 200, boost::json::string(*token));
}

}  // namespace tarvo::handler
