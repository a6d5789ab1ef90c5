// Time-series database: settings.
#include "handler/influx.hpp"

#include "common/envelope.hpp"
#include "common/json.hpp"
#include "config/influx.hpp"
#include "helper/influx.hpp"
#include "helper/settings_bind.hpp"

namespace tarvo::handler {

void InfluxGetConfig(http::Request&, http::Response& res) {
  auto cfg = helper::ReadInfluxConfig();
  if (!cfg) return http::reply_error(res, 500, cfg.error().message());
  http::reply_message(res, 200, json::to_value(*cfg));
}

// The write restarts the database service, which also starts it in online mode.
void InfluxSetConfig(http::Request& req, http::Response& res) {
  auto cfg = helper::bindSettingsBody<config::InfluxConfig>(req.body);
  if (!cfg) return http::reply_error(res, 400, cfg.error().message());
  if (auto st = helper::WriteInfluxConfig(*cfg); !st)
    return http::reply_error(res, 400, st.error().message());
  http::reply_empty(res, 200);
}

}  // namespace tarvo::handler
