#include "handler/auth.hpp"
#include "handler/system.hpp"
#include "handler/trv_gateway.hpp"
#include "router/setup.hpp"

namespace tarvo::router {

void setupTarvoRoutes(const Group& api) {
  using namespace handler;
  // Every call here waits on the portal, without an overall time limit.
  Group tarvo = api.group("/tarvo", requireToken);
  tarvo.POST("/login", TarvoLogin, waits());
  Group withPortalToken = tarvo.group("", requirePortalToken);
  withPortalToken.GET("/gateways", LoadGateways, waits());
  withPortalToken.POST("/gateways", CreateGateways, waits());
  tarvo.PATCH("/gateways", RegisterGateway, waits());
  tarvo.DELETE("/gateways", DeregisterGateway, waits());
}

}  // namespace tarvo::router
