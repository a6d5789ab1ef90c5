// Request handlers: Gateway registration at the cloud portal.
#pragma once

#include "common/http.hpp"

namespace tarvo::handler {

void LoadGateways(http::Request& req, http::Response& res);
void CreateGateways(http::Request& req, http::Response& res);
void RegisterGateway(http::Request& req, http::Response& res);
void DeregisterGateway(http::Request& req, http::Response& res);

}  // namespace tarvo::handler
