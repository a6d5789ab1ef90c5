// Request handlers: Network diagnostics commands.
//
// Given names, kept as the gateway's interface spells them: CMD.
#pragma once

#include "common/http.hpp"

namespace tarvo::handler {

void CMD(http::Request& req, http::Response& res);

}  // namespace tarvo::handler
