// Request handlers: logs that follow live (server-sent events), and the
// tickets that open them.
#pragma once

#include "common/http.hpp"

namespace tarvo::handler {

void servicesLogTicket(http::Request& req, http::Response& res);
void amqpFollowLogs(http::Request& req, http::Response& res);
void bufferFollowLogs(http::Request& req, http::Response& res);
void opcuaFollowLogs(http::Request& req, http::Response& res);

}  // namespace tarvo::handler
