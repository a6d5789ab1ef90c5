/*
 * Builds the JSON answers handlers send. Each reply sets the status, drops any file body and
 * rewrites the body from the start, so a later reply replaces an earlier one entirely.
 * beginEnvelope writes the opening {"member": and the reply functions serialize one value straight
 * after it. beginMessage instead hands the open body to the caller, who must append one value and
 * then call endMessage to add the closing brace.
 */
#include "common/envelope.hpp"

#include <algorithm>

#include "common/json_write.hpp"
#include "common/text.hpp"

namespace tarvo::http {

namespace {

constexpr std::string_view kJson = "application/json; charset=utf-8";

std::string& beginEnvelope(Response& res, int status, std::string_view member) {
  res.status = status;
  res.file.reset();
  res.setHeader("Content-Type", kJson);
  res.body = "{";
  json::appendString(res.body, member);
  res.body += ':';
  return res.body;
}

}  // namespace

// {"<member>":<value>} written straight into the body, without first copying the
// value into an object.
void replyMember(Response& res, int status, std::string_view member,
                 const boost::json::value& value) {
  json::serializeTo(beginEnvelope(res, status, member), value);
  res.body += '}';
}

std::string& beginMessage(Response& res, int status) {
  return beginEnvelope(res, status, "message");
}

void endMessage(Response& res) {
  res.body += '}';
}

void replyMessage(Response& res, int status, const boost::json::value& message) {
  replyMember(res, status, "message", message);
}

void replyError(Response& res, int status, std::string_view error) {
  replyMember(res, status, "error", boost::json::string_view(error));
}

void replyText(Response& res, int status, std::string_view text) {
  res.status = status;
  res.file.reset();
  res.setHeader("Content-Type", "text/plain; charset=utf-8");
  res.body = text;
}

void replyEmpty(Response& res, int status) {
  res.status = status;
  res.file.reset();
  res.body.clear();
  // Removes every Content-Type header whatever its letter case, not only the first, because
  // setHeader changes only the first match.
  std::erase_if(res.headers, [](const auto& h) { return ascii::iequals(h.first, "Content-Type"); });
}

}  // namespace tarvo::http
