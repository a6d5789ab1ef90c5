// Request handlers: Wired connections, routing table and time server.
//
// Given names, kept as the gateway's interface spells them: Networks, RoutingTable, SaveNTP,
// SetInterface.
#pragma once

#include "common/http.hpp"

namespace tarvo::handler {

void Networks(http::Request& req, http::Response& res);
void SetInterface(http::Request& req, http::Response& res);
void SaveNTP(http::Request& req, http::Response& res);
void RoutingTable(http::Request& req, http::Response& res);

}  // namespace tarvo::handler
