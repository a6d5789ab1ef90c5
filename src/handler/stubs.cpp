// Handlers whose subsystem is not built yet answer 501 "not implemented".
// Each subsystem removes its names here as it implements them.
#include "common/envelope.hpp"
#include "handler/net_diag.hpp"
#include "handler/networks.hpp"
#include "handler/opcua.hpp"
#include "handler/system.hpp"
#include "handler/trv_gateway.hpp"

namespace tarvo::handler {
namespace {

void notImplemented(http::Response& res) {
  http::reply_error(res, 501, "not implemented");
}

}  // namespace

void Networks(http::Request&, http::Response& res) {
  notImplemented(res);
}
void SetInterface(http::Request&, http::Response& res) {
  notImplemented(res);
}
void SaveNTP(http::Request&, http::Response& res) {
  notImplemented(res);
}
void RoutingTable(http::Request&, http::Response& res) {
  notImplemented(res);
}
void CMD(http::Request&, http::Response& res) {
  notImplemented(res);
}
void LoadGateways(http::Request&, http::Response& res) {
  notImplemented(res);
}
void CreateGateways(http::Request&, http::Response& res) {
  notImplemented(res);
}
void RegisterGateway(http::Request&, http::Response& res) {
  notImplemented(res);
}
void DeregisterGateway(http::Request&, http::Response& res) {
  notImplemented(res);
}
void TarvoLogin(http::Request&, http::Response& res) {
  notImplemented(res);
}
void GetUUID(http::Request&, http::Response& res) {
  notImplemented(res);
}
void StartTarvoLocal(http::Request&, http::Response& res) {
  notImplemented(res);
}
void StartTarvoOnline(http::Request&, http::Response& res) {
  notImplemented(res);
}
void Check4Mode(http::Request&, http::Response& res) {
  notImplemented(res);
}
void GetGatewayVersion(http::Request&, http::Response& res) {
  notImplemented(res);
}
void GetWebappVersion(http::Request&, http::Response& res) {
  notImplemented(res);
}
void GetLatestGatewayVersion(http::Request&, http::Response& res) {
  notImplemented(res);
}
void GetLatestWebappVersion(http::Request&, http::Response& res) {
  notImplemented(res);
}
void UpdateGateway(http::Request&, http::Response& res) {
  notImplemented(res);
}
void CurrentStorageUsage(http::Request&, http::Response& res) {
  notImplemented(res);
}
void CleanUpLogs(http::Request&, http::Response& res) {
  notImplemented(res);
}
void Restart(http::Request&, http::Response& res) {
  notImplemented(res);
}

}  // namespace tarvo::handler
