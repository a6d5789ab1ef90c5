// Request handlers: Buffer service settings, restart and log.
//
// Given names, kept as the gateway's interface spells them: BufferGetConfig, BufferGetLogs,
// BufferRestartService, BufferSetConfig.
#pragma once

#include "common/http.hpp"

namespace tarvo::handler {

void BufferGetConfig(http::Request& req, http::Response& res);
void BufferSetConfig(http::Request& req, http::Response& res);
void BufferGetLogs(http::Request& req, http::Response& res);
void BufferRestartService(http::Request& req, http::Response& res);

}  // namespace tarvo::handler
