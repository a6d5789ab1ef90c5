// The answer envelope: {"message": ...} on success, {"error": "..."} on failure.
#pragma once

#include <string_view>

#include <boost/json/value.hpp>

#include "common/http.hpp"

namespace tarvo::http {

// JSON answers carry "application/json; charset=utf-8".
void reply_message(Response& res, int status, const boost::json::value& message);
void reply_error(Response& res, int status, std::string_view error);
// A plain text answer ("text/plain; charset=utf-8"), body exactly as given.
void reply_text(Response& res, int status, std::string_view text);
// Status only: empty body and no content type.
void reply_empty(Response& res, int status);

}  // namespace tarvo::http
