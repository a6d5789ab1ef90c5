#include "handler/auth.hpp"
#include "handler/system.hpp"
#include "handler/trv_gateway.hpp"
#include "router/setup.hpp"

namespace tarvo::router {

void setupTarvoRoutes(const Group& api) {
  using namespace handler;
  Group tarvo = api.group("/tarvo", requireToken);
  tarvo.POST("/login", TarvoLogin);
  Group withPortalToken = tarvo.group("", requirePortalToken);
  withPortalToken.GET("/gateways", LoadGateways);
  withPortalToken.POST("/gateways", CreateGateways);
  tarvo.PATCH("/gateways", RegisterGateway);
  tarvo.DELETE("/gateways", DeregisterGateway);
}

}  // namespace tarvo::router
