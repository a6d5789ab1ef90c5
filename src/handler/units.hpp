// Request handlers: the units' state at a glance, and the start and stop of the
// sibling services and of one OPC UA connector instance.
#pragma once

#include "common/http.hpp"

namespace tarvo::handler {

void ServicesGetHealth(http::Request& req, http::Response& res);

void AmqpStartService(http::Request& req, http::Response& res);
void AmqpStopService(http::Request& req, http::Response& res);
void BufferStartService(http::Request& req, http::Response& res);
void BufferStopService(http::Request& req, http::Response& res);
void InfluxStartService(http::Request& req, http::Response& res);
void InfluxStopService(http::Request& req, http::Response& res);
void OpcuaStartService(http::Request& req, http::Response& res);
void OpcuaStopService(http::Request& req, http::Response& res);

}  // namespace tarvo::handler
