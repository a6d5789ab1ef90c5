#include "helper/trv_gateway.hpp"

#include <cstdlib>
#include <mutex>

#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "config/paths.hpp"
#include "config/portal.hpp"
#include "config/services.hpp"
#include "helper/amqp.hpp"

namespace tarvo::helper {
namespace {

// The base URL and the lock that guards it. A plain mutex rather than
// std::atomic<std::shared_ptr>: this library's version of the latter releases
// its internal lock after a read without ordering it, which is a data race in
// the memory model even where the hardware happens to forgive it.
struct BaseURL {
  std::mutex lock;
  std::string url;
};

// The setting's value, or the default when it is unset or empty.
std::string startingURL() {
  const char* set = std::getenv(kPortalURLSetting);
  return set != nullptr && *set != '\0' ? std::string(set) : std::string(kDefaultPortalURL);
}

BaseURL& baseURL() {
  static BaseURL current{.lock = {}, .url = startingURL()};
  return current;
}

constexpr std::string_view kUnregistered = "NOT_INITIALIZED";

// The portal has already done what the gateway's settings were to record, so
// a settings write that fails changes no answer; one log line tells of it,
// naming the uplink's settings file and the error.
void logNotStored(std::string_view what, const Error& e) {
  log::line("gateway " + std::string(what) + " not stored in " + config::settingsDir() + "/" +
            std::string(config::kAmqpService.settings) + ".yaml: " + e.message());
}

// The sign-in at the current portal, then a call with its token.
Result<std::string> signinFirst(std::string_view username, std::string_view password) {
  auto token = portalSignin(username, password);
  if (!token) return fail(Error::wrap("portal login: ", std::move(token.error())));
  return token;
}

}  // namespace

std::string TarvoBaseURL() {
  BaseURL& current = baseURL();
  std::lock_guard hold(current.lock);
  return current.url;
}

void setTarvoBaseURL(std::string url) {
  BaseURL& current = baseURL();
  std::lock_guard hold(current.lock);
  current.url = std::move(url);
}

std::string portalPrefix() {
  const char* dev = std::getenv("DEVELOPMENT");
  return dev != nullptr && ascii::iequals(dev, "true") ? "" : "/gateway";
}

std::string portalURL(std::string_view base, std::string_view path) {
  std::string url(base);
  url += "/api/v1";
  url += portalPrefix();
  url += path;
  return url;
}

std::string signinBody(std::string_view username, std::string_view password) {
  return json::write(config::PortalSignin{std::string(password), std::string(username)});
}

Result<std::string> signinToken(const portal::Answer& answer) {
  // Only the first JSON value counts, so an answer cut off after it still signs in.
  auto decoded = json::bind<config::PortalMessage>(answer.body);
  if (!decoded) {
    if (answer.readError) return fail(*answer.readError);
    return fail(std::move(decoded.error()));
  }
  if (answer.status < 400) return std::move(decoded->Message);
  return fail("portal signin " + std::to_string(answer.status) + ": " + decoded->Message);
}

Result<std::string> givenPortalToken(const portal::Answer& answer) {
  if (answer.readError) return fail(*answer.readError);
  auto decoded = json::bindWhole<config::PortalMessage>(answer.body);
  if (answer.status < 400) {
    if (!decoded) return fail("unexpected response: " + answer.body);
    return std::move(decoded->Message);
  }
  const std::string status = std::to_string(answer.status);
  if (!decoded || decoded->Message.empty())
    return fail("portal signin " + status + ": " + answer.body);
  return fail("AxiosError " + status + ": " + decoded->Message);
}

Error remoteError(const portal::Answer& answer) {
  return Error("remote " + answer.statusLine + ": " + answer.body);
}

Error registryError(const portal::Answer& answer) {
  auto decoded = json::bindWhole<config::PortalMessage>(answer.body);
  if (decoded && !decoded->Message.empty()) return Error(std::move(decoded->Message));
  return remoteError(answer);
}

Result<std::string> portalSignin(std::string_view username, std::string_view password) {
  const std::string url = portalURL(TarvoBaseURL(), "/users/signin");
  const std::string body = signinBody(username, password);
  auto answer = portal::send({.method = "POST", .url = url, .json = body});
  if (!answer) return fail(std::move(answer.error()));
  return signinToken(*answer);
}

Status GetGateways(std::string_view token, const portal::Sink& write) {
  const std::string url = portalURL(TarvoBaseURL(), "/gateways");
  auto answer = portal::send({.method = "GET", .url = url, .token = token}, write);
  if (!answer) return fail(std::move(answer.error()));
  if (answer->readError) return fail(std::move(*answer->readError));
  return {};
}

Status AddGateway(std::string_view token, std::string_view description,
                  std::string_view customerId) {
  const std::string url = portalURL(TarvoBaseURL(), "/gateways");
  const std::string body =
      json::write(config::PortalNewGateway{std::string(customerId), std::string(description)});
  auto answer = portal::send({.method = "POST", .url = url, .token = token, .json = body},
                             portal::Read::kFailuresOnly);
  if (!answer) return fail(std::move(answer.error()));
  if (answer->status < 400) return {};
  // A body that breaks off keeps what came of it.
  return fail(remoteError(*answer));
}

Result<std::string> LinkGateway(std::string_view id, std::string_view uid,
                                std::string_view username, std::string_view password) {
  auto token = signinFirst(username, password);
  if (!token) return fail(std::move(token.error()));
  const std::string url = portalURL(TarvoBaseURL(), "/gateways/register");
  const std::string body = json::write(config::PortalLink{std::string(id), std::string(uid)});
  auto answer = portal::send({.method = "PUT", .url = url, .token = *token, .json = body});
  if (!answer) return fail(std::move(answer.error()));
  if (answer->readError) return fail(std::move(*answer->readError));
  if (answer->status >= 400) return fail(registryError(*answer));
  return std::move(answer->body);
}

void storeGatewayRegistration(const std::string& uuid, const std::string& vhost) {
  Status id = SetAmqpId(uuid);
  Status host = SetAmqpVhost(vhost);
  if (!id)
    logNotStored("registration", id.error());
  else if (!host)
    logNotStored("registration", host.error());
}

Status DeregisterGateway(std::string_view uid, std::string_view username,
                         std::string_view password) {
  auto token = signinFirst(username, password);
  if (!token) return fail(std::move(token.error()));
  const std::string url = portalURL(TarvoBaseURL(), "/gateways/register");
  const std::string body = json::write(config::PortalUnlink{std::string(uid)});
  auto answer = portal::send({.method = "DELETE", .url = url, .token = *token, .json = body});
  if (!answer) return fail(std::move(answer.error()));
  // A body that breaks off is judged by what came of it and the status.
  if (answer->status >= 400) return fail(registryError(*answer));
  // The portal has let the gateway go: a settings file that cannot take the
  // marker (missing, unreadable) must not turn that into a failure.
  if (Status st = SetAmqpId(std::string(kUnregistered)); !st)
    logNotStored("deregistration", st.error());
  return {};
}

}  // namespace tarvo::helper
