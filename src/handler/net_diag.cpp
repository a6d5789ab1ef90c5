// Network diagnostics: ping, name look-up, time-server probe.
#include "handler/net_diag.hpp"

#include <boost/json/string.hpp>

#include "common/envelope.hpp"
#include "common/json_bind.hpp"
#include "helper/net_diag.hpp"

namespace tarvo::handler {

void CMD(http::Request& req, http::Response& res) {
  auto host = json::bindString(req.body);
  if (!host) return http::replyError(res, 400, "invalid JSON body");
  // The route's option and the bound host string go to helper::ExecuteCMD. Its output text becomes
  // the 200 message, and its error text the 500.
  auto out = helper::ExecuteCMD(req.param("option"), *host);
  if (!out) return http::replyError(res, 500, out.error().message());
  http::replyMessage(res, 200, boost::json::string(*out));
}

}  // namespace tarvo::handler
