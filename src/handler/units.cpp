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
void ServicesGetHealth(http::Request&, http::Response& res) {
  replyRecord(res, helper::ReadServiceHealth());
}

void AmqpStartService(http::Request&, http::Response& res) {
  replyDone(res, helper::StartService(config::kAmqpService));
}
void AmqpStopService(http::Request&, http::Response& res) {
  replyDone(res, helper::StopService(config::kAmqpService));
}
void BufferStartService(http::Request&, http::Response& res) {
  replyDone(res, helper::StartService(config::kBufferService));
}
void BufferStopService(http::Request&, http::Response& res) {
  replyDone(res, helper::StopService(config::kBufferService));
}
void InfluxStartService(http::Request&, http::Response& res) {
  replyDone(res, helper::StartService(config::kInfluxService));
}
void InfluxStopService(http::Request&, http::Response& res) {
  replyDone(res, helper::StopService(config::kInfluxService));
}

// An unsafe identifier answers 400, as the connector's other routes do.
namespace {
void driveOpcua(http::Request& req, http::Response& res, Status (*drive)(std::string_view)) {
  const std::string_view id = req.param("id");
  if (auto st = helper::checkOpcuaId(id); !st)
    return http::reply_error(res, 400, st.error().message());
  replyDone(res, drive(id));
}
}  // namespace

void OpcuaStartService(http::Request& req, http::Response& res) {
  driveOpcua(req, res, helper::StartOpcuaUnit);
}
void OpcuaStopService(http::Request& req, http::Response& res) {
  driveOpcua(req, res, helper::StopOpcuaUnit);
}

}  // namespace tarvo::handler
