// Wired connections, their IPv4 settings, the routing table and the time server.
#include "handler/networks.hpp"

#include "common/json.hpp"
#include "config/network.hpp"
#include "handler/reply.hpp"
#include "helper/networks.hpp"

namespace tarvo::handler {

void Networks(http::Request&, http::Response& res) {
  replyList(res, helper::GetNetworks());
}

// Answers plain text on success; a connection name or value that nmcli would
// read as an option is refused with 400 before anything runs.
void SetInterface(http::Request& req, http::Response& res) {
  auto iface = json::bind<config::Iface>(req.body);
  if (!iface) return http::replyError(res, 400, "invalid JSON body");
  Status st = helper::SetIPv4Prop(std::string(req.param("con")), *iface);
  if (!st) {
    const int status = st.error().kind() == ErrorKind::kInvalidInput ? 400 : 500;
    return http::replyError(res, status, st.error().message());
  }
  http::replyText(res, 200, "Configuration updated successfully");
}

void SaveNTP(http::Request& req, http::Response& res) {
  auto server = json::bindString(req.body);
  if (!server) return http::replyError(res, 400, "invalid JSON body");
  replyDone(res, helper::SetNTP(*server));
}

void RoutingTable(http::Request&, http::Response& res) {
  replyList(res, helper::GetRoutingTable());
}

}  // namespace tarvo::handler
