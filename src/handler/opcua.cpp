// OPC UA connector instances: settings, additions and removals, restarts,
// status and log.
#include "handler/opcua.hpp"

#include <optional>
#include <string_view>

#include <boost/json/string.hpp>

#include "common/json.hpp"
#include "config/opcua.hpp"
#include "handler/reply.hpp"
#include "helper/opcua.hpp"

namespace tarvo::handler {
namespace {

// The instance named by the route, or nothing once a 400 has been answered:
// the identifier becomes part of file names, unit names and an rm argument.
std::optional<std::string_view> instanceId(const http::Request& req, http::Response& res) {
  const std::string_view id = req.param("id");
  if (auto st = helper::checkOpcuaId(id); !st) {
    http::replyError(res, 400, st.error().message());
    return std::nullopt;
  }
  return id;
}

}  // namespace

// The list is written into the answer as the files are read, one record at a
// time: with many connectors of many nodes it is the largest answer there is.
void OpcuaGetServices(http::Request&, http::Response& res) {
  std::string& body = http::beginMessage(res, 200);
  bool any = false;
  auto st = helper::forEachOpcuaInstance(
      [&](config::OpcuaConfig&& cfg) {
        body += any ? ',' : '[';
        any = true;
        json::writeTo(body, cfg);
      },
      [&](const helper::OpcuaFiles& files) {
        // The answer is about as long as the files, plus the fields a file may
        // leave out: sized once, it is not copied as it grows.
        constexpr std::uint64_t kMoreEach = 1024;
        body.reserve(body.size() + files.bytes + files.count * kMoreEach + 16);
      });
  if (!st) return http::replyError(res, 500, st.error().message());
  body += any ? "]" : "null";
  http::endMessage(res);
}

void OpcuaGetService(http::Request& req, http::Response& res) {
  const auto id = instanceId(req, res);
  if (!id) return;
  replyRecord(res, helper::ReadOpcuaConfig(*id));
}

// The path names the instance, whatever service_id the body holds.
void OpcuaSetConfig(http::Request& req, http::Response& res) {
  const auto id = instanceId(req, res);
  if (!id) return;
  putSettings<config::OpcuaConfig>(
      req, res,
      [&](config::OpcuaConfig& cfg) {
        cfg.Service_ID = *id;
        return helper::WriteOpcuaConfig(cfg);
      },
      [](http::Response& r) { http::replyEmpty(r, 200); });
}

void OpcuaAddService(http::Request& req, http::Response& res) {
  auto added = helper::addOpcuaService(helper::bindSettingsBody<config::OpcuaConfig>(req.body));
  if (!added) {
    const auto step = added.error().step;
    const bool badInput = step == helper::OpcuaStep::kBind || step == helper::OpcuaStep::kWrite;
    return http::replyError(res, badInput ? 400 : 500, added.error().error.message());
  }
  http::replyMember(res, 200, "id", boost::json::string(*added));
}

void OpcuaRemoveService(http::Request& req, http::Response& res) {
  const auto id = instanceId(req, res);
  if (!id) return;
  replyDone(res, helper::RemoveOpcuaService(*id));
}

void OpcuaRestartService(http::Request& req, http::Response& res) {
  const auto id = instanceId(req, res);
  if (!id) return;
  replyDone(res, helper::RestartOpcuaService(*id));
}

void OpcuaRestartAllService(http::Request&, http::Response& res) {
  auto done = helper::restartAllOpcuaServices();
  if (!done) return http::replyError(res, 500, done.error().error.message());
  http::replyEmpty(res, 200);
}

// An instance that cannot be read is answered 404 under the member "Not found".
void OpcuaRemoveNodes(http::Request& req, http::Response& res) {
  const auto id = instanceId(req, res);
  if (!id) return;
  auto done = helper::removeOpcuaNodes(*id);
  if (!done && done.error().step == helper::OpcuaStep::kRead)
    return http::replyMember(res, 404, "Not found",
                             boost::json::string(done.error().error.message()));
  if (!done) return http::replyError(res, 500, done.error().error.message());
  http::replyEmpty(res, 200);
}

void OpcuaGetStatus(http::Request& req, http::Response& res) {
  const auto id = instanceId(req, res);
  if (!id) return;
  http::replyMessage(res, 200, helper::GetOpcuaStatus(*id));
}

void OpcuaGetLogs(http::Request& req, http::Response& res) {
  const auto id = instanceId(req, res);
  if (!id) return;
  replyLogTail(res, helper::opcuaLog(*id));
}

}  // namespace tarvo::handler
