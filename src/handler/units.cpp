#include "handler/units.hpp"

#include "config/services.hpp"
#include "handler/reply.hpp"
#include "helper/opcua.hpp"
#include "helper/services.hpp"
#include "helper/unit_health.hpp"

namespace tarvo::handler {

// 200 with every unit's record, or 500 with the error's text. A unit the
// service manager does not know is one record among the others ("found":
// false), not a failure of the answer.
void servicesGetHealth(http::Request&, http::Response& res) {
  replyRecord(res, helper::readServiceHealth());
}

void amqpStartService(http::Request&, http::Response& res) {
  replyDone(res, helper::startService(config::kAmqpService));
}
void amqpStopService(http::Request&, http::Response& res) {
  replyDone(res, helper::stopService(config::kAmqpService));
}
void bufferStartService(http::Request&, http::Response& res) {
  replyDone(res, helper::startService(config::kBufferService));
}
void bufferStopService(http::Request&, http::Response& res) {
  replyDone(res, helper::stopService(config::kBufferService));
}
void influxStartService(http::Request&, http::Response& res) {
  replyDone(res, helper::startService(config::kInfluxService));
}
void influxStopService(http::Request&, http::Response& res) {
  replyDone(res, helper::stopService(config::kInfluxService));
}

// An unsafe identifier answers 400, as the connector's other routes do.
namespace {
void driveOpcua(http::Request& req, http::Response& res, Status (*drive)(std::string_view)) {
  const std::string_view id = req.param("id");
  if (auto st = helper::checkOpcuaId(id); !st)
    return http::replyError(res, 400, st.error().message());
  replyDone(res, drive(id));
}
}  // namespace

void opcuaStartService(http::Request& req, http::Response& res) {
  driveOpcua(req, res, helper::startOpcuaUnit);
}
void opcuaStopService(http::Request& req, http::Response& res) {
  driveOpcua(req, res, helper::stopOpcuaUnit);
}

}  // namespace tarvo::handler
