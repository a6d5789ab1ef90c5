// Request handlers: OPC UA connector instances.
//
// Given names, kept as the gateway's interface spells them: OpcuaAddService, OpcuaGetLogs,
// OpcuaGetService, OpcuaGetServices, OpcuaGetStatus, OpcuaRemoveNodes, OpcuaRemoveService,
// OpcuaRestartAllService, OpcuaRestartService, OpcuaSetConfig.
#pragma once

#include "common/http.hpp"

namespace tarvo::handler {

void OpcuaGetLogs(http::Request& req, http::Response& res);
void OpcuaGetStatus(http::Request& req, http::Response& res);
void OpcuaGetServices(http::Request& req, http::Response& res);
void OpcuaGetService(http::Request& req, http::Response& res);
void OpcuaSetConfig(http::Request& req, http::Response& res);
void OpcuaAddService(http::Request& req, http::Response& res);
void OpcuaRemoveService(http::Request& req, http::Response& res);
void OpcuaRestartService(http::Request& req, http::Response& res);
void OpcuaRestartAllService(http::Request& req, http::Response& res);
void OpcuaRemoveNodes(http::Request& req, http::Response& res);

}  // namespace tarvo::handler
