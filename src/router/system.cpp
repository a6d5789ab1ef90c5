#include "handler/system.hpp"
#include "handler/auth.hpp"
#include "handler/certificate.hpp"
#include "handler/net_diag.hpp"
#include "handler/networks.hpp"
#include "handler/trv_gateway.hpp"
#include "router/setup.hpp"

namespace tarvo::router {

void setupSystemRoutes(const Group& api) {
  using namespace handler;
  // Log-in, ping and the first setup are the only routes here that work without
  // a token; ping is answered on the network threads, every other handler on a
  // worker.
  Group open = api.group("/system");
  open.POST("/login", Login, logIn(kLoginBody));
  open.GET("/ping", pingAnswer, kQuick);
  open.POST("/tarvo/signin", Login, logIn(kLoginBody));
  // Open only while no account exists: the first setup with the code shown at
  // the device.
  open.GET("/setup", setupNeeded);
  open.POST("/setup", setupAdmin, logIn(kLoginBody));

  Group system = open.group("", requireToken);
  system.GET("/storage", CurrentStorageUsage);
  system.POST("/clean/logs", CleanUpLogs, waits(kNoBody));
  system.GET("/version/gateway", GetGatewayVersion);
  system.GET("/version/webapp", GetWebappVersion);
  system.GET("/version/latest/gateway", GetLatestGatewayVersion);
  system.GET("/version/latest/webapp", GetLatestWebappVersion);
  system.POST("/update", UpdateGateway, waits(kNoBody));
  system.GET("/uuid", GetUUID);
  system.POST("/reboot", Restart, waits(kNoBody));
  system.PUT("/admin/password", ChangePassword);
  // The encrypted listener's certificate; a chain and its key in PEM take a
  // few tens of kilobytes (see tls::kMaxChain).
  system.GET("/certificate", getCertificate);
  system.PUT("/certificate", setCertificate, RouteOptions{.bodyLimit = 80 * 1024});
  system.POST("/logout", logout, kNoBody);
  system.POST("/logout/everywhere", logoutEverywhere, kNoBody);

  Group networks = system.group("/networks");
  networks.GET("", Networks);
  networks.PUT("/:con", SetInterface);
  networks.POST("/ntp", SaveNTP);
  networks.POST("/cmd/:option", CMD);
  networks.GET("/routing", RoutingTable);
  networks.GET("/pending", networkChange);
  networks.POST("/pending/undo", undoChange, kNoBody);

  // The portal calls wait on the portal, without an overall time limit. The list
  // and the creation take the page's portal token from the query, checked before
  // the body.
  Group gateways = system.group("/tarvo/gateways");
  Group withPortalToken = gateways.group("", requirePortalToken);
  withPortalToken.GET("", LoadGateways, waits());
  withPortalToken.POST("", CreateGateways, waits());
  gateways.POST("/register", RegisterGateway, waits());

  // A switch waits for the one before it to end.
  Group start = system.group("/start");
  start.POST("/local", StartTarvoLocal, waits(kNoBody));
  start.POST("/online", StartTarvoOnline, waits(kNoBody));
  start.GET("/check", Check4Mode);
}

}  // namespace tarvo::router
