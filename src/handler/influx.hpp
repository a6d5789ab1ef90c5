// Request handlers: Time-series database settings.
//
// Given names, kept as the gateway's interface spells them: InfluxGetConfig, InfluxSetConfig.
#pragma once

#include "common/http.hpp"

namespace tarvo::handler {

void InfluxGetConfig(http::Request& req, http::Response& res);
void InfluxSetConfig(http::Request& req, http::Response& res);

}  // namespace tarvo::handler
