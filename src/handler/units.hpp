// Request handlers: the units' state at a glance, and the start and stop of the
// sibling services and of one OPC UA connector instance.
#pragma once

#include "common/http.hpp"

namespace tarvo::handler {

void servicesGetHealth(http::Request& req, http::Response& res);

void amqpStartService(http::Request& req, http::Response& res);
void amqpStopService(http::Request& req, http::Response& res);
void bufferStartService(http::Request& req, http::Response& res);
void bufferStopService(http::Request& req, http::Response& res);
void influxStartService(http::Request& req, http::Response& res);
void influxStopService(http::Request& req, http::Response& res);
void opcuaStartService(http::Request& req, http::Response& res);
void opcuaStopService(http::Request& req, http::Response& res);

}  // namespace tarvo::handler
