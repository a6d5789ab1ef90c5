// AMQP uplink: settings, restart and log tail.
#include "handler/amqp.hpp"

#include "common/envelope.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "config/amqp.hpp"
#include "config/paths.hpp"
#include "helper/amqp.hpp"
#include "helper/services.hpp"
#include "helper/settings_bind.hpp"
#include "helper/tail_file.hpp"

namespace tarvo::handler {

void AmqpGetConfig(http::Request&, http::Response& res) {
  auto cfg = helper::ReadAmqpConfig();
  if (!cfg) {
    log::line(cfg.error().message());
    return http::reply_error(res, 500, cfg.error().message());
  }
  http::reply_message(res, 200, json::to_value(*cfg));
}

// The body replaces every known key of the file; keys it does not know stay.
void AmqpSetConfig(http::Request& req, http::Response& res) {
  auto cfg = helper::bindSettingsBody<config::AMQPConfig>(req.body);
  if (!cfg) return http::reply_error(res, 400, cfg.error().message());
  if (auto st = helper::WriteAmqpConfig(*cfg); !st)
    return http::reply_error(res, 400, st.error().message());
  http::reply_message(res, 200, "ok");
}

void AmqpGetLogs(http::Request&, http::Response& res) {
  auto text = helper::TailFile(config::logDir() + "/amqpLogs.log", 100);
  if (!text) return http::reply_error(res, 500, text.error().message());
  http::reply_message(res, 200, boost::json::string(*text));
}

void AmqpRestartService(http::Request&, http::Response& res) {
  if (auto st = helper::RestartAmqpService(); !st)
    return http::reply_error(res, 500, st.error().message());
  http::reply_empty(res, 200);
}

}  // namespace tarvo::handler
