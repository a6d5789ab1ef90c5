#include "common/envelope.hpp"

#include <boost/json.hpp>

#include "common/json.hpp"

namespace tarvo::http {

namespace {
constexpr std::string_view kJson = "application/json; charset=utf-8";
}

void reply_message(Response& res, int status, const boost::json::value& message) {
  boost::json::object o;
  o["message"] = message;
  res.status = status;
  res.set_header("Content-Type", kJson);
  res.body = json::serialize(o);
}

void reply_error(Response& res, int status, std::string_view error) {
  boost::json::object o;
  o["error"] = error;
  res.status = status;
  res.set_header("Content-Type", kJson);
  res.body = json::serialize(o);
}

void reply_text(Response& res, int status, std::string_view text) {
  res.status = status;
  res.set_header("Content-Type", "text/plain; charset=utf-8");
  res.body = text;
}

void reply_empty(Response& res, int status) {
  res.status = status;
  res.body.clear();
}

}  // namespace tarvo::http
