#include "handler/system.hpp"
#include "handler/auth.hpp"
#include "handler/net_diag.hpp"
#include "handler/networks.hpp"
#include "handler/trv_gateway.hpp"
#include "router/setup.hpp"

namespace tarvo::router {

void setupSystemRoutes(const Group& api) {
  using namespace handler;
  // Log-in and ping are the only routes here that work without a token; ping is
  // answered on the network threads, every other handler on a worker.
  Group open = api.group("/system");
  open.POST("/login", Login, kLoginBody);
  open.GET("/ping", pingAnswer, kQuick);
  open.POST("/tarvo/signin", Login, kLoginBody);

  Group system = open.group("", requireToken);
  system.GET("/storage", CurrentStorageUsage);
  system.POST("/clean/logs", CleanUpLogs, kNoBody);
  system.GET("/version/gateway", GetGatewayVersion);
  system.GET("/version/webapp", GetWebappVersion);
  system.GET("/version/latest/gateway", GetLatestGatewayVersion);
  system.GET("/version/latest/webapp", GetLatestWebappVersion);
  system.POST("/update", UpdateGateway, kNoBody);
  system.GET("/uuid", GetUUID);
  system.POST("/reboot", Restart, kNoBody);
  system.PUT("/admin/password", ChangePassword);

  Group networks = system.group("/networks");
  networks.GET("", Networks);
  networks.PUT("/:con", SetInterface);
  networks.POST("/ntp", SaveNTP);
  networks.POST("/cmd/:option", CMD);
  networks.GET("/routing", RoutingTable);

  // The portal calls block on the portal: they run on workers. The list and the
  // creation take the page's portal token from the query, checked before the body.
  Group gateways = system.group("/tarvo/gateways");
  Group withPortalToken = gateways.group("", requirePortalToken);
  withPortalToken.GET("", LoadGateways);
  withPortalToken.POST("", CreateGateways);
  gateways.POST("/register", RegisterGateway);

  Group start = system.group("/start");
  start.POST("/local", StartTarvoLocal, kNoBody);
  start.POST("/online", StartTarvoOnline, kNoBody);
  start.GET("/check", Check4Mode);
}

}  // namespace tarvo::router
