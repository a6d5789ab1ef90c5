#include "handler/reply.hpp"

#include <optional>
#include <string>

#include <boost/json/string.hpp>

#include "helper/services.hpp"

namespace tarvo::handler {

void replyBusy(http::Response& res, const Error& e) {
  res.setHeader("Retry-After", "1");
  http::replyError(res, 503, e.message());
}

void replyLockedOut(http::Response& res, const helper::LoginAttempt& attempt) {
  res.setHeader("Retry-After", std::to_string(attempt.retryAfter()));
  http::replyError(res, 429, "too many failed log-ins");
}

void replyDone(http::Response& res, const Status& st) {
  if (!st) return http::replyError(res, 500, st.error().message());
  http::replyEmpty(res, 200);
}

void replyLogTail(http::Response& res, const Result<helper::LogTail>& tail) {
  if (!tail) return http::replyError(res, 500, tail.error().message());
  // The same bytes as the message written whole: {"message":"<lines>"}.
  constexpr std::size_t kSlice = 16 * 1024;  // of a line, escaped at once
  constexpr std::size_t kPiece = 64 * 1024;  // of the answer, written at once
  std::string piece = std::move(http::beginMessage(res, 200));
  res.body.clear();
  piece += '"';
  std::optional<http::BodyWriter> out;
  auto flush = [&]() -> Status {
    if (!out) out.emplace(res.stream());
    Status st = out->write(piece);
    piece.clear();
    return st;
  };
  bool first = true;
  Status st = tail->forEachLine([&](std::string_view line) -> Status {
    if (!first) piece += "\\n";
    first = false;
    while (!line.empty()) {
      const std::size_t n = json::escapeCut(line, kSlice);
      json::appendEscaped(piece, line.substr(0, n));
      line.remove_prefix(n);
      if (piece.size() >= kPiece)
        if (Status w = flush(); !w) return w;
    }
    return {};
  });
  if (!st) {
    // Part of the answer has gone out as a 200: the client sees it cut short.
    if (out) return out->abort(st.error().message());
    return http::replyError(res, 500, st.error().message());
  }
  piece += "\"}";
  if (!out) {
    res.body = std::move(piece);
    return;
  }
  // Returning ends the stream; a client that has gone has ended it already.
  (void)flush();
}

void replyPortalFailure(http::Response& res, const Error& e) {
  const int status = e.message().contains("AxiosError") ? 502 : 500;
  http::replyError(res, status, e.message());
}

void replyServiceLog(http::Response& res, const config::SiblingService& service) {
  replyLogTail(res, helper::serviceLog(service));
}

}  // namespace tarvo::handler
