// Request handlers: logs that follow live (server-sent events), and the
// tickets that open them.
#pragma once

#include "common/http.hpp"

namespace tarvo::handler {

void ServicesLogTicket(http::Request& req, http::Response& res);
void AmqpFollowLogs(http::Request& req, http::Response& res);
void BufferFollowLogs(http::Request& req, http::Response& res);
void OpcuaFollowLogs(http::Request& req, http::Response& res);

}  // namespace tarvo::handler
