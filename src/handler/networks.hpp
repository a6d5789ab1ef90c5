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

// The guarded change under way or the last one (null: none), its
// confirmation and its undoing. confirmChange is reached without the token
// check where the request carries no Authorization header: the secret in its
// body proves the caller then, and any origin may read the answer.
void networkChange(http::Request& req, http::Response& res);
void confirmChange(http::Request& req, http::Response& res);
void undoChange(http::Request& req, http::Response& res);

}  // namespace tarvo::handler
