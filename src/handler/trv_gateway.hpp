// Request handlers: Gateway registration at the cloud portal.
//
// Given names, kept as the gateway's interface spells them: CreateGateways, DeregisterGateway,
// LoadGateways, RegisterGateway.
#pragma once

#include "common/http.hpp"

namespace tarvo::handler {

// The check of the routes that pass the page's portal token in the query
// parameter "token": 401 "token required" when it is missing or empty, before
// the body is read.
bool requirePortalToken(const http::Request& req, http::Response& res);

void LoadGateways(http::Request& req, http::Response& res);
void CreateGateways(http::Request& req, http::Response& res);
void RegisterGateway(http::Request& req, http::Response& res);
void DeregisterGateway(http::Request& req, http::Response& res);

}  // namespace tarvo::handler
