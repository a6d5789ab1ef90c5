#include <stdexcept>
#include <thread>

#include "common/envelope.hpp"
#include "router/router.hpp"
#include "router/server.hpp"
#include "router/setup.hpp"
#include "router/static_files.hpp"

namespace tarvo::router {

#ifdef TARVO_TEST_HOOKS
namespace {
// Lets end-to-end tests see the panic guard at work.
void testPanic(http::Request&, http::Response&) {
  throw std::runtime_error("test panic");
}
}  // namespace
#endif

void pingAnswer(http::Request&, http::Response& res) {
  http::reply_text(res, 200, "200");
}

Router setupRouter() {
  Router router;
  Group api(router, "/api/v2");
  setupSystemRoutes(api);
  setupServiceRoutes(api);
  setupTarvoRoutes(api);
#ifdef TARVO_TEST_HOOKS
  api.GET("/test/panic", testPanic);
#endif

  Group root(router, "");
  root.GET("/assets/*filepath", serveAsset);
  root.HEAD("/assets/*filepath", serveAsset);
  root.GET("/favicon.svg", serveFavicon);
  root.HEAD("/favicon.svg", serveFavicon);
  router.setFallback(serveIndex);
  return router;
}

Status StartRouter() {
  auto server = Server::open(setupRouter(), ServerOptions{});
  if (!server) return fail(server.error());
  // The server lives as long as the process: the stop signal ends both.
  std::thread([s = std::move(*server)] { s->run(); }).detach();
  return {};
}

}  // namespace tarvo::router
