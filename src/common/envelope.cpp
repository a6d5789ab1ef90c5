#include "common/envelope.hpp"

#include <algorithm>

#include "common/json_write.hpp"
#include "common/text.hpp"

namespace tarvo::http {

namespace {

constexpr std::string_view kJson = "application/json; charset=utf-8";

std::string& begin_envelope(Response& res, int status, std::string_view member) {
  res.status = status;
  res.file.reset();
  res.set_header("Content-Type", kJson);
  res.body = "{";
  json::append_string(res.body, member);
  res.body += ':';
  return res.body;
}

}  // namespace

// {"<member>":<value>} written straight into the body, without first copying the
// value into an object.
void reply_member(Response& res, int status, std::string_view member,
                  const boost::json::value& value) {
  json::serialize_to(begin_envelope(res, status, member), value);
  res.body += '}';
}

std::string& begin_message(Response& res, int status) {
  return begin_envelope(res, status, "message");
}

void end_message(Response& res) {
  res.body += '}';
}

void reply_message(Response& res, int status, const boost::json::value& message) {
  reply_member(res, status, "message", message);
}

void reply_error(Response& res, int status, std::string_view error) {
  reply_member(res, status, "error", boost::json::string_view(error));
}

void reply_text(Response& res, int status, std::string_view text) {
  res.status = status;
  res.file.reset();
  res.set_header("Content-Type", "text/plain; charset=utf-8");
  res.body = text;
}

void reply_empty(Response& res, int status) {
  res.status = status;
  res.file.reset();
  res.body.clear();
  std::erase_if(res.headers, [](const auto& h) { return ascii::iequals(h.first, "Content-Type"); });
}

}  // namespace tarvo::http
