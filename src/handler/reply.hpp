// Answers shared by the handlers of the settings, restart and log endpoints.
#pragma once

#include <string_view>
#include <vector>

#include "common/envelope.hpp"
#include "common/error.hpp"
#include "common/http.hpp"
#include "common/json_write.hpp"
#include "config/services.hpp"
#include "helper/login_throttle.hpp"
#include "helper/settings_body_binder.hpp"
#include "helper/tail_file.hpp"

namespace tarvo::handler {

// 200 with the record as the message, or 500 with the error's text.
template <class R>
void replyRecord(http::Response& res, const Result<R>& rec) {
  if (!rec) return http::replyError(res, 500, rec.error().message());
  http::replyMessage(res, 200, json::toValue(*rec));
}

// 200 with the list as the message (null when it is empty: nothing was
// found), or 500 with the error's text.
template <class R>
void replyList(http::Response& res, const Result<std::vector<R>>& list) {
  if (!list) return http::replyError(res, 500, list.error().message());
  http::replyMessage(res, 200, list->empty() ? boost::json::value() : json::toValue(*list));
}

// 503 with the error's text and Retry-After: 1, for work refused because too
// much of it is already waiting (kBusy).
void replyBusy(http::Response& res, const Error& e);

// 429 {"error":"too many failed log-ins"} with Retry-After, for an address the
// log-in throttle refuses.
void replyLockedOut(http::Response& res, const helper::LoginAttempt& attempt);

// 200 with an empty body, or 500 with the error's text (restarts).
void replyDone(http::Response& res, const Status& st);

// 200 with the lines of the tail joined by line feeds as the message, or 500
// with the error's text. The answer is streamed as it is written (a hundred
// lines can be a hundred mebibytes, six times that once escaped), unless it is
// small enough to go out whole.
void replyLogTail(http::Response& res, const Result<helper::LogTail>& tail);

// replyLogTail of the service's log.
void replyServiceLog(http::Response& res, const config::SiblingService& service);

// A failed portal sign-in or gateway list: the error's text, with 502 when
// that text holds the portal's refusal marker "AxiosError" and 500 otherwise.
// The status follows the text the page is shown, wherever the marker came
// from (the portal's reason, a body or an address quoted in the text), so this
// is the one place that decides it, by the text.
void replyPortalFailure(http::Response& res, const Error& e);

// A settings PUT: binds the YAML body into a fresh R (400 "invalid YAML: ..."),
// writes it (400 with the store's text) and answers the success with `ok`.
template <class R, class Write, class Ok>
void putSettings(const http::Request& req, http::Response& res, Write write, Ok ok) {
  auto rec = helper::bindSettingsBody<R>(req.body);
  if (!rec) return http::replyError(res, 400, rec.error().message());
  if (Status st = write(*rec); !st) return http::replyError(res, 400, st.error().message());
  ok(res);
}

}  // namespace tarvo::handler
