#include "handler/system.hpp"

#include "common/envelope.hpp"
#include "common/json_bind.hpp"
#include "config/user.hpp"
#include "database/users.hpp"

namespace tarvo::handler {

// Always on the account admin, whatever name the session carries; the current
// password is proven first. Sessions issued before stay valid until they expire.
void ChangePassword(http::Request& req, http::Response& res) {
  auto body = json::bind<config::ChangePassword>(req.body);
  if (!body) return http::reply_error(res, 400, "invalid JSON: " + body.error().message());
  if (auto st = database::ChangeAdminPassword(body->Password, body->NewPassword); !st) {
    const int status = st.error().is(ErrorKind::kDenied) ? 401 : 500;
    return http::reply_error(res, status, st.error().message());
  }
  http::reply_empty(res, 200);
}

}  // namespace tarvo::handler
