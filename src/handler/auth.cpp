#include "handler/auth.hpp"

#include <strings.h>

#include <string>
#include <string_view>

#include "common/envelope.hpp"
#include "common/json.hpp"
#include "config/user.hpp"
#include "database/password.hpp"
#include "database/users.hpp"
#include "helper/session.hpp"

namespace tarvo::handler {
namespace {

// Whether the pair names an account and its password. A record of an older
// installation that holds the password itself is rewritten with its hash on
// the first log-in that proves the password.
Result<bool> checkCredentials(std::string_view username, std::string_view password) {
  auto user = database::GetUser(username);
  if (!user) return fail(user.error());
  if (user->Username.empty()) return false;
  if (!database::VerifyPassword(user->Password, password)) return false;
  if (!database::IsPasswordHash(user->Password)) {
    // A failed rewrite costs nothing now; the next log-in tries again.
    (void)database::UpgradeUserPassword(username, user->Password, password);
  }
  return true;
}

}  // namespace

bool requireToken(const http::Request& req, http::Response& res) {
  // "Bearer", in any letter case, one blank and the token.
  constexpr std::string_view kScheme = "Bearer ";
  auto auth = req.header("Authorization");
  if (!auth || auth->size() <= kScheme.size() ||
      ::strncasecmp(auth->data(), kScheme.data(), kScheme.size()) != 0) {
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
  auto creds = json::bind<config::Credentials>(req.body);
  if (!creds) {
    http::reply_error(res, 400, "invalid JSON: " + creds.error().message());
    return;
  }
  auto valid = checkCredentials(creds->Username, creds->Password);
  if (!valid) {
    http::reply_error(res, 500, valid.error().message());
    return;
  }
  if (!*valid) {
    http::reply_error(res, 401, "invalid credentials");
    return;
  }
  auto lifetime = creds->RememberMe ? helper::kRememberedLifetime : helper::kSessionLifetime;
  auto token = helper::SignToken(creds->Username, helper::NowSeconds() + lifetime);
  if (!token) {
    http::reply_error(res, 500, token.error().message());
    return;
  }
  http::reply_message(res, 200, boost::json::string(*token));
}

}  // namespace tarvo::handler
