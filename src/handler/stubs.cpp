// Handlers whose subsystem is not built yet answer 501 "not implemented".
// Each subsystem removes its names here as it implements them.
#include "common/envelope.hpp"
#include "handler/system.hpp"
#include "handler/trv_gateway.hpp"

namespace tarvo::handler {
namespace {

void notImplemented(http::Response& res) {
  http::reply_error(res, 501, "not implemented");
}

}  // namespace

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

}  // namespace tarvo::handler
