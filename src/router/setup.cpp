#include <stdexcept>
#include <thread>

#include <unistd.h>

#include "common/envelope.hpp"
#include "common/log.hpp"
#include "common/number.hpp"
#include "handler/networks.hpp"
#include "helper/tls_credentials.hpp"
#include "router/answer_headers.hpp"
#include "router/origin.hpp"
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

// Lets end-to-end tests see a streamed answer: "n" chunks of "size" bytes,
// "pause" milliseconds apart; the outcome of the writes goes to the request log.
void testStream(http::Request& req, http::Response& res) {
  auto number = [&](std::string_view name, std::uint64_t fallback) {
    std::string_view q = req.query;
    std::string key = std::string(name) + "=";
    for (std::size_t at = 0; at < q.size();) {
      std::size_t end = q.find('&', at);
      if (end == std::string_view::npos) end = q.size();
      std::string_view item = q.substr(at, end - at);
      if (item.starts_with(key))
        return number::parseDigits(item.substr(key.size())).value_or(fallback);
      at = end + 1;
    }
    return fallback;
  };
  const std::uint64_t n = number("n", 3), size = number("size", 5), pause = number("pause", 0);
  res.status = static_cast<int>(number("status", 200));
  res.setHeader("Content-Type", "application/json");
  http::BodyWriter out = res.stream();
  for (std::uint64_t i = 0; i < n; ++i) {
    if (i > 0 && pause > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    std::string chunk(size, static_cast<char>('a' + i % 26));
    if (auto st = out.write(chunk); !st) {
      res.errors.push_back("stream ended after " + std::to_string(i) +
                           " chunks: " + st.error().message());
      return;
    }
  }
  if (auto st = out.finish(); !st) res.errors.push_back("stream finish: " + st.error().message());
}
}  // namespace
#endif

void pingAnswer(http::Request&, http::Response& res) {
  http::replyText(res, 200, "200");
}

Router setupRouter() {
  Router router;
  // Before anything else of an API request runs or counts: a state change asked
  // for by a page of another origin is refused.
  Group api(router, "/api/v2", {requireSameOrigin});
  setupSystemRoutes(api);
  setupServiceRoutes(api);
  setupTarvoRoutes(api);
  // Confirmed from the gateway's new address after a guarded network change:
  // the origin check and the token only where the request names a token.
  Group anyOrigin(router, "/api/v2/system/networks", {tokenWhenGiven});
  anyOrigin.POST("/pending/confirm", handler::confirmChange, kNoBody);
#ifdef TARVO_TEST_HOOKS
  api.GET("/test/panic", testPanic);
  api.GET("/test/stream", testStream);
#endif

  Group root(router, "");
  root.GET("/assets/*filepath", serveAsset, kQuick);
  root.HEAD("/assets/*filepath", serveAsset, kQuick);
  root.GET("/favicon.svg", serveFavicon, kQuick);
  root.HEAD("/favicon.svg", serveFavicon, kQuick);
  router.setFallback(serveIndex, kQuick);
  return router;
}

Status StartRouter(const Listening& listening) {
  raiseOpenFilesLimit();
  loadAnswerSettings();
  ServerOptions options;
  options.listenFd = listening.httpFd;
  options.tls = listening.httpsPort != 0;
  options.tlsPort = listening.httpsPort;
  options.tlsListenFd = listening.httpsFd;
  options.redirectToTls = listening.redirect;
  options.tlsContext = helper::currentTlsContext;
  // The certificate is opened (or made) once the ports are known to be ours,
  // before any client can connect. Without one the encrypted listener closes
  // its connections until one is put in place from the page; plain HTTP serves
  // meanwhile.
  const auto loadCertificate = [] {
    if (auto loaded = helper::loadTlsCredentials(); !loaded) log::line(loaded.error().message());
  };
  if (!options.tls && listening.httpsFd >= 0) ::close(listening.httpsFd);
  if (options.tls && listening.httpsFd < 0 && listening.httpFd >= 0) {
    // The service manager hands over the plain socket but not the encrypted
    // one: this process may hold no privilege to bind it.
    log::line("https: no socket handed over for it (tarvo-webapi-https.socket): plain HTTP only");
    options.tls = false;
  }
  if (options.tls) options.beforeListening = loadCertificate;
  auto server = Server::open(setupRouter(), options);
  if (!server && options.tls && listening.httpsFd < 0 && listening.httpFd < 0) {
    // Another program on the encrypted port keeps the page off TLS, not off
    // the network; when the plain port fails too, that is the failure.
    Error tlsFailure = server.error();
    options.tls = false;
    options.beforeListening = nullptr;
    server = Server::open(setupRouter(), options);
    if (server) log::line("https: " + tlsFailure.message() + ": plain HTTP only");
  }
  if (!server) return fail(server.error());
  if (options.redirectToTls && (*server)->tlsPort() == 0)
    log::line("HTTPS_REDIRECT: no encrypted listener: plain requests are served");
  // The server lives as long as the process: the stop signal ends both.
  std::thread([s = std::move(*server)] { s->run(); }).detach();
  return {};
}

}  // namespace tarvo::router
