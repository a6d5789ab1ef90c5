/*
 * Serves logs that follow live as server-sent events. A client first gets a one-time ticket from
 * servicesLogTicket, then opens a follow route with that ticket. follow redeems the ticket, reads
 * the optional line count, takes a follower seat for the remote address, and hands the log to
 * helper::followLog, whose result becomes the live body. The AMQP and buffer routes follow the log
 * of their sibling service. The OPC UA route checks the instance id before any path is built from
 * it.
 */
#include "handler/live_logs.hpp"

#include <fcntl.h>

#include <boost/json/string.hpp>

#include "common/file.hpp"
#include "common/number.hpp"
#include "config/services.hpp"
#include "handler/reply.hpp"
#include "helper/exec_client.hpp"
#include "helper/log_follow.hpp"
#include "helper/opcua.hpp"
#include "helper/services.hpp"
#include "helper/tickets.hpp"

namespace tarvo::handler {
namespace {

// The ticket (once), the number of lines first sent, a follower's seat, the
// log opened: then the answer is the live body. Every refusal comes before
// anything is opened.
void follow(http::Request& req, http::Response& res, const std::string& path,
            helper::LogOpener open) {
  const auto ticket = req.queryValue("ticket");
  if (!ticket || !helper::redeemTicket(*ticket))
    return http::replyError(res, 401, "missing, used or expired ticket");
  std::int64_t lines = helper::kLogLines;
  if (const auto n = req.queryValue("lines")) {
    // A count that does not parse, or that is larger than helper::kMaxFollowLines, is refused
    // before a seat is taken or a log is opened.
    const auto v = number::parseDigits(*n, 4);
    if (!v || *v > static_cast<std::uint64_t>(helper::kMaxFollowLines))
      return http::replyError(res, 400, "lines must be a whole number from 0 to 1000");
    lines = static_cast<std::int64_t>(*v);
  }
  // A refused seat answers 503 with Retry-After: 1 through replyBusy. A granted seat is moved into
  // followLog together with the log.
  auto seat = helper::takeFollowerSeat(req.remoteAddr);
  if (!seat) return replyBusy(res, seat.error());
  auto body = helper::followLog(path, std::move(open), lines, std::move(*seat));
  if (!body) return http::replyError(res, 500, body.error().message());
  res.status = 200;
  res.setHeader("Content-Type", "text/event-stream; charset=utf-8");
  res.setHeader("Cache-Control", "no-store");
  res.live = std::move(*body);
}

void followService(http::Request& req, http::Response& res, const config::SiblingService& s) {
  follow(req, res, config::logPath(s), [&s] { return helper::openServiceLog(s); });
}

}  // namespace

void servicesLogTicket(http::Request&, http::Response& res) {
  auto ticket = helper::issueTicket();
  // A busy ticket store answers 503 with Retry-After, and any other failure answers 500.
  if (!ticket && ticket.error().kind() == ErrorKind::kBusy) return replyBusy(res, ticket.error());
  if (!ticket) return http::replyError(res, 500, ticket.error().message());
  http::replyMessage(res, 200, boost::json::string(*ticket));
}

void amqpFollowLogs(http::Request& req, http::Response& res) {
  followService(req, res, config::kAmqpService);
}

void bufferFollowLogs(http::Request& req, http::Response& res) {
  followService(req, res, config::kBufferService);
}

void opcuaFollowLogs(http::Request& req, http::Response& res) {
  const std::string id(req.param("id"));
  if (auto st = helper::checkOpcuaId(id); !st)
    return http::replyError(res, 400, st.error().message());
  follow(req, res, config::opcuaLogPath(id), [id] { return helper::openOpcuaLog(id); });
}

}  // namespace tarvo::handler
