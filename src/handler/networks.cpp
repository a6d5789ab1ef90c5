// Wired connections, their IPv4 settings, the routing table and the time server.
#include "handler/networks.hpp"

#include <optional>

#include "common/json.hpp"
#include "common/number.hpp"
#include "config/network.hpp"
#include "handler/reply.hpp"
#include "helper/network_guard.hpp"
#include "helper/networks.hpp"

namespace tarvo::handler {
namespace {

// The status of a failed guarded change, confirmation, undo or read.
int changeStatus(const Error& e) {
  switch (e.kind()) {
    case ErrorKind::kInvalidInput:
      return 400;
    case ErrorKind::kDenied:
      return 401;
    case ErrorKind::kNotFound:
      return 404;
    case ErrorKind::kConflict:
      return 409;
    case ErrorKind::kGone:
      return 410;
    default:
      return 500;
  }
}

template <class T>
void replyChange(http::Response& res, const Result<T>& r) {
  if (!r) return http::replyError(res, changeStatus(r.error()), r.error().message());
  http::replyMessage(res, 200, json::toValue(*r));
}

// PUT .../networks/:con?rollback=SECONDS: the change under a checkpoint. The
// answer carries the change and its confirmation secret (the page's own when
// the body names one).
void guardedSetInterface(const http::Request& req, http::Response& res, const config::Iface& iface,
                         std::string_view rollback) {
  auto body = json::bind<config::ConfirmSecret>(req.body);
  if (!body) return http::replyError(res, 400, "invalid JSON body");
  const auto seconds = number::parseDigits(rollback, 4);
  replyChange(res, helper::guardedSetIPv4Prop(std::string(req.param("con")), iface,
                                              seconds ? static_cast<std::int64_t>(*seconds) : -1,
                                              std::move(body->secret)));
}

}  // namespace

void Networks(http::Request&, http::Response& res) {
  replyList(res, helper::GetNetworks());
}

// Answers plain text on success; a connection name or value that nmcli would
// read as an option is refused with 400 before anything runs, and a change
// while a guarded one is pending with 409. With the query parameter
// "rollback" the change is guarded.
void SetInterface(http::Request& req, http::Response& res) {
  auto iface = json::bind<config::Iface>(req.body);
  if (!iface) return http::replyError(res, 400, "invalid JSON body");
  if (auto rollback = req.queryValue("rollback"))
    return guardedSetInterface(req, res, *iface, *rollback);
  Status st = helper::SetIPv4Prop(std::string(req.param("con")), *iface);
  if (!st) {
    const ErrorKind kind = st.error().kind();
    const int status = kind == ErrorKind::kInvalidInput ? 400
                       : kind == ErrorKind::kConflict   ? 409
                                                        : 500;
    return http::replyError(res, status, st.error().message());
  }
  http::replyText(res, 200, "Configuration updated successfully");
}

void SaveNTP(http::Request& req, http::Response& res) {
  auto server = json::bindString(req.body);
  if (!server) return http::replyError(res, 400, "invalid JSON body");
  replyDone(res, helper::SetNTP(*server));
}

void RoutingTable(http::Request&, http::Response& res) {
  replyList(res, helper::GetRoutingTable());
}

void networkChange(http::Request&, http::Response& res) {
  replyChange(res, helper::readNetworkChange());
}

void confirmChange(http::Request& req, http::Response& res) {
  std::optional<std::string> secret;
  if (!req.header("Authorization")) {
    // A simple cross-origin request (no credentials, no header of its own):
    // the page at the old address reads whether the change was kept.
    res.setHeader("Access-Control-Allow-Origin", "*");
    auto body = json::bind<config::ConfirmSecret>(req.body);
    if (!body) return http::replyError(res, 400, "invalid JSON body");
    secret = std::move(body->secret);
  }
  replyChange(res, helper::confirmNetworkChange(secret));
}

void undoChange(http::Request&, http::Response& res) {
  replyChange(res, helper::undoNetworkChange());
}

}  // namespace tarvo::handler
