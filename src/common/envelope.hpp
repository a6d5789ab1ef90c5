// The answer envelope: {"message": ...} on success, {"error": "..."} on failure.
#pragma once

#include <string_view>

#include <boost/json/value.hpp>

#include "common/http.hpp"

namespace tarvo::http {

// JSON answers carry "application/json; charset=utf-8".
void replyMessage(Response& res, int status, const boost::json::value& message);
void replyError(Response& res, int status, std::string_view error);
// An answer outside the envelope that is still one JSON object with a single
// member: {"<member>":<value>}.
void replyMember(Response& res, int status, std::string_view member,
                 const boost::json::value& value);
// A message answer written in place, for answers too large to build twice:
// beginMessage sets the status and content type and returns the body, which
// then holds {"message": — the caller appends one JSON value and calls
// endMessage. A replyError after beginMessage replaces it all.
std::string& beginMessage(Response& res, int status);
void endMessage(Response& res);
// A plain text answer ("text/plain; charset=utf-8"), body exactly as given.
void replyText(Response& res, int status, std::string_view text);
// Status only: empty body and no content type.
void replyEmpty(Response& res, int status);

}  // namespace tarvo::http
