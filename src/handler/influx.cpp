// Time-series database: settings.
#include "handler/influx.hpp"

#include "config/influx.hpp"
#include "handler/reply.hpp"
#include "helper/influx.hpp"

namespace tarvo::handler {

void InfluxGetConfig(http::Request&, http::Response& res) {
  replyRecord(res, helper::ReadInfluxConfig());
}

// The write restarts the database service, which also starts it in online mode.
void InfluxSetConfig(http::Request& req, http::Response& res) {
  putSettings<config::InfluxConfig>(req, res, helper::WriteInfluxConfig,
                                    [](http::Response& r) { http::replyEmpty(r, 200); });
}

}  // namespace tarvo::handler
