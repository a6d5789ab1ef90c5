// Request handlers: AMQP uplink settings, restart and log.
//
// Given names, kept as the gateway's interface spells them: AmqpGetConfig, AmqpGetLogs,
// AmqpRestartService, AmqpSetConfig.
#pragma once

#include "common/http.hpp"

namespace tarvo::handler {

void AmqpGetConfig(http::Request& req, http::Response& res);
void AmqpSetConfig(http::Request& req, http::Response& res);
void AmqpGetLogs(http::Request& req, http::Response& res);
void AmqpRestartService(http::Request& req, http::Response& res);

}  // namespace tarvo::handler
