// Request handlers: Network diagnostics commands.
#pragma once

#include "common/http.hpp"

namespace tarvo::handler {

void CMD(http::Request& req, http::Response& res);

}  // namespace tarvo::handler
