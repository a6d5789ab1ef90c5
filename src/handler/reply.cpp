#include "handler/reply.hpp"

#include <boost/json/string.hpp>

#include "helper/services.hpp"

namespace tarvo::handler {

void replyBusy(http::Response& res, const Error& e) {
  res.set_header("Retry-After", "1");
  http::reply_error(res, 503, e.message());
}

void replyDone(http::Response& res, const Status& st) {
  if (!st) return http::reply_error(res, 500, st.error().message());
  http::reply_empty(res, 200);
}

void replyPortalFailure(http::Response& res, const Error& e) {
  const int status = e.message().contains("AxiosError") ? 502 : 500;
  http::reply_error(res, status, e.message());
}

void replyServiceLog(http::Response& res, const config::SiblingService& service) {
  auto text = helper::ServiceLog(service);
  if (!text) return http::reply_error(res, 500, text.error().message());
  http::reply_message(res, 200, boost::json::string(*text));
}

}  // namespace tarvo::handler
