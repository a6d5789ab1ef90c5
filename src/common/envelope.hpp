// The answer envelope: {"message": ...} on success, {"error": "..."} on failure.
#pragma once

#include <string_view>

#include <boost/json/value.hpp>

#include "common/http.hpp"

namespace tarvo::http {

// JSON answers carry "application/json; charset=utf-8".
void reply_message(Response& res, int status, const boost::json::value& message);
void reply_error(Response& res, int status, std::string_view error);
// An answer outside the envelope that is still one JSON object with a single
// member: {"<member>":<value>}.
void reply_member(Response& res, int status, std::string_view member,
                  const boost::json::value& value);
// A message answer written in place, for answers too large to build twice:
// begin_message sets the status and content type and returns the body, which
// then holds {"message": — the caller appends one JSON value and calls
// end_message. A reply_error after begin_message replaces it all.
std::string& begin_message(Response& res, int status);
void end_message(Response& res);
// A plain text answer ("text/plain; charset=utf-8"), body exactly as given.
void reply_text(Response& res, int status, std::string_view text);
// Status only: empty body and no content type.
void reply_empty(Response& res, int status);

}  // namespace tarvo::http
