#include "handler/system.hpp"

#include <boost/json/string.hpp>

#include "common/envelope.hpp"
#include "common/json_bind.hpp"
#include "config/portal.hpp"
#include "config/user.hpp"
#include "database/users.hpp"
#include "handler/reply.hpp"
#include "helper/amqp.hpp"
#include "helper/login_throttle.hpp"
#include "helper/opcua.hpp"
#include "helper/system.hpp"

namespace tarvo::handler {

// Always on the account admin, whatever name the session carries; the current
// password is proven first, and a wrong one counts as a failed log-in of the
// address (a stolen session must not turn into the password). Sessions issued
// before stay valid until they expire.
void ChangePassword(http::Request& req, http::Response& res) {
  auto body = json::bind<config::ChangePassword>(req.body);
  if (!body) return http::replyError(res, 400, "invalid JSON: " + body.error().message());
  auto attempt = helper::LoginAttempt::begin(req.remoteAddr);
  if (!attempt.admitted()) return replyLockedOut(res, attempt);
  if (auto st = database::changeAdminPassword(body->Password, body->NewPassword); !st) {
    if (st.error().is(ErrorKind::kBusy)) return replyBusy(res, st.error());
    if (st.error().is(ErrorKind::kInvalidInput))
      return http::replyError(res, 400, st.error().message());
    if (st.error().is(ErrorKind::kDenied)) {
      attempt.failed();
      return http::replyError(res, 401, st.error().message());
    }
    return http::replyError(res, 500, st.error().message());
  }
  attempt.succeeded();
  http::replyEmpty(res, 200);
}

// ---- Portal sign-in and the gateway's identity ----

// A sign-in at the portal the page names; the token goes to the page and to
// every OPC UA connector instance.
void TarvoLogin(http::Request& req, http::Response& res) {
  auto body = json::bind<config::TarvoLogin>(req.body);
  if (!body) return http::replyError(res, 400, "invalid JSON: " + body.error().message());
  if (body->Username.empty() || body->Password.empty())
    return http::replyError(res, 401, "username and password required");
  auto token = helper::TarvoLogin(body->URL, body->Username, body->Password);
  if (!token) return replyPortalFailure(res, token.error());
  // The portal's way of refusing, with a status below 400.
  if (*token == "invalide credentials") return http::replyError(res, 401, "invalid credentials");
  // The sign-in stands even when a connector instance cannot take the token.
  (void)helper::SetApiConfig(*token, body->URL);
  http::replyMessage(res, 200, boost::json::string(*token));
}

void GetUUID(http::Request&, http::Response& res) {
  auto cfg = helper::ReadAmqpConfig();
  if (!cfg) return http::replyError(res, 500, cfg.error().message());
  http::replyMessage(res, 200, boost::json::string(cfg->GatewayUID));
}

// ---- Operating mode ----

// The switches answer success with the status alone.
void StartTarvoLocal(http::Request&, http::Response& res) {
  replyDone(res, helper::TarvoLocalStart());
}

void StartTarvoOnline(http::Request&, http::Response& res) {
  replyDone(res, helper::TarvoOnlineStart());
}

void Check4Mode(http::Request&, http::Response& res) {
  auto online = helper::ModeCheck();
  if (!online) return http::replyError(res, 500, online.error().message());
  http::replyMessage(res, 200, *online);
}

// ---- Package versions and update ----

namespace {

// 200 with the version. A package without a version is 404 on the installed
// routes and 500 like every other failure on the candidate routes.
void replyVersion(http::Response& res, const Result<std::string>& version, bool installed) {
  if (!version) {
    const bool none = installed && version.error().kind() == ErrorKind::kNoVersion;
    return http::replyError(res, none ? 404 : 500, version.error().message());
  }
  http::replyMessage(res, 200, boost::json::string(*version));
}

}  // namespace

void GetGatewayVersion(http::Request&, http::Response& res) {
  replyVersion(res, helper::currentFromApt(helper::kGatewayPackage), true);
}

void GetWebappVersion(http::Request&, http::Response& res) {
  replyVersion(res, helper::currentFromApt(helper::kWebappPackage), true);
}

void GetLatestGatewayVersion(http::Request&, http::Response& res) {
  replyVersion(res, helper::latestFromApt(helper::kGatewayPackage), false);
}

void GetLatestWebappVersion(http::Request&, http::Response& res) {
  replyVersion(res, helper::latestFromApt(helper::kWebappPackage), false);
}

// When this service runs as the unit that the last step restarts, the process
// ends during that step and the client sees the connection close.
void UpdateGateway(http::Request&, http::Response& res) {
  replyDone(res, helper::UpdateGateway());
}

// ---- Storage, log clean-up, reboot ----

void CurrentStorageUsage(http::Request&, http::Response& res) {
  auto usage = helper::CurrentStorageUsageHelper();
  if (!usage) return http::replyError(res, 500, usage.error().message());
  http::replyMessage(res, 200, boost::json::string(*usage));
}

void CleanUpLogs(http::Request&, http::Response& res) {
  auto done = helper::CleanUpLogsHelper();
  if (!done) return http::replyError(res, 500, done.error().message());
  http::replyMessage(res, 200, *done);
}

void Restart(http::Request&, http::Response& res) {
  if (Status st = helper::RestartSystem(); !st)
    return http::replyError(res, 500, st.error().message());
  http::replyMessage(res, 200, boost::json::string("Success"));
}

}  // namespace tarvo::handler
