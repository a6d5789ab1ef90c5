#include "handler/trv_gateway.hpp"

#include <optional>
#include <string>

#include <boost/json/string.hpp>

#include "common/envelope.hpp"
#include "common/json_bind.hpp"
#include "config/portal.hpp"
#include "handler/reply.hpp"
#include "helper/trv_gateway.hpp"

namespace tarvo::handler {
namespace {

// The page's portal token; empty when the query has none.
std::string portalToken(const http::Request& req) {
  return req.queryValue("token").value_or(std::string());
}

}  // namespace

bool requirePortalToken(const http::Request& req, http::Response& res) {
  if (!portalToken(req).empty()) return true;
  http::replyError(res, 401, "token required");
  return false;
}

// The portal's answer goes to the page as it arrives, with status 200 whatever
// the portal's status was.
void LoadGateways(http::Request& req, http::Response& res) {
  if (!requirePortalToken(req, res)) return;
  res.setHeader("Content-Type", "application/json");
  std::optional<http::BodyWriter> out;
  Status st = helper::GetGateways(portalToken(req), [&](std::string_view piece) -> Status {
    if (!out) {
      res.status = 200;
      out.emplace(res.stream());
    }
    return out->write(piece);
  });
  if (st) {
    if (!out) res.status = 200;  // the portal's body was empty
    return;
  }
  if (out) {
    // Part of the list has gone out as a 200: the page sees the answer cut short.
    return out->abort(st.error().message());
  }
  replyPortalFailure(res, st.error());
}

void CreateGateways(http::Request& req, http::Response& res) {
  if (!requirePortalToken(req, res)) return;
  auto body = json::bind<config::CreateGatewayBody>(req.body);
  if (!body) return http::replyError(res, 400, "invalid JSON body");
  if (Status st = helper::AddGateway(portalToken(req), body->Description, body->CustomerID); !st)
    return http::replyError(res, 502, st.error().message());
  http::replyMessage(res, 200, boost::json::string("ok"));
}

// The portal's answer is relayed as it came; its identity and virtual host go
// into the AMQP settings first.
void RegisterGateway(http::Request& req, http::Response& res) {
  auto body = json::bind<config::RegisterGatewayBody>(req.body);
  if (!body) return http::replyError(res, 400, "invalid JSON payload");
  auto linked = helper::LinkGateway(body->ID, body->GatewayUID, body->Username, body->Password);
  if (!linked) return http::replyError(res, 502, linked.error().message());
  auto data = json::bindWhole<config::GatewayData>(*linked);
  if (!data) return http::replyError(res, 500, data.error().message());
  helper::storeGatewayRegistration(data->Message.UUID, data->Message.Vhost);
  res.status = 200;
  res.setHeader("Content-Type", "application/json");
  res.body = std::move(*linked);
}

void DeregisterGateway(http::Request& req, http::Response& res) {
  auto body = json::bind<config::DeregisterGatewayBody>(req.body);
  if (!body) return http::replyError(res, 400, "invalid JSON payload");
  if (Status st = helper::DeregisterGateway(body->GatewayUID, body->Username, body->Password); !st)
    return http::replyError(res, 502, st.error().message());
  http::replyMessage(res, 200, boost::json::string("deregistered"));
}

}  // namespace tarvo::handler
