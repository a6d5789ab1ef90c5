// AMQP uplink: settings, restart and log tail.
#include "handler/amqp.hpp"

#include "common/log.hpp"
#include "config/amqp.hpp"
#include "handler/reply.hpp"
#include "helper/amqp.hpp"
#include "helper/services.hpp"

namespace tarvo::handler {

// The only settings read whose failure is also logged.
void AmqpGetConfig(http::Request&, http::Response& res) {
  auto cfg = helper::ReadAmqpConfig();
  if (!cfg) log::line(cfg.error().message());
  replyRecord(res, cfg);
}

// The body replaces every known key of the file; keys it does not know stay.
void AmqpSetConfig(http::Request& req, http::Response& res) {
  putSettings<config::AMQPConfig>(req, res, helper::WriteAmqpConfig,
                                  [](http::Response& r) { http::replyMessage(r, 200, "ok"); });
}

void AmqpGetLogs(http::Request&, http::Response& res) {
  replyServiceLog(res, config::kAmqpService);
}

void AmqpRestartService(http::Request&, http::Response& res) {
  replyDone(res, helper::RestartAmqpService());
}

}  // namespace tarvo::handler
