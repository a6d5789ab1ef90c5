#include "handler/system.hpp"

#include "common/envelope.hpp"
#include "common/json.hpp"
#include "config/user.hpp"
#include "database/password.hpp"
#include "database/users.hpp"

namespace tarvo::handler {

// Always on the account admin, whatever name the session carries; the current
// password is proven first. Sessions issued before stay valid until they expire.
void ChangePassword(http::Request& req, http::Response& res) {
  auto body = json::bind<config::ChangePassword>(req.body);
  if (!body) {
    http::reply_error(res, 400, "invalid JSON: " + body.error().message());
    return;
  }
  auto admin = database::GetUser("admin");
  if (!admin) {
    http::reply_error(res, 500, admin.error().message());
    return;
  }
  if (admin->Username.empty() || !database::VerifyPassword(admin->Password, body->Password)) {
    http::reply_error(res, 401, "incorrect current password");
    return;
  }
  if (auto updated = database::UpdateUserPassword("admin", body->NewPassword); !updated) {
    http::reply_error(res, 500, updated.error().message());
    return;
  }
  http::reply_empty(res, 200);
}

}  // namespace tarvo::handler
