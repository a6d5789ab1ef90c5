// The HTTP client of the portal calls, on libcurl.
//
// One client serves every call, from any number of threads at once: each call
// takes an easy handle of its own (a handle is not safe to share between
// threads) and all of them share one connection cache, DNS cache and TLS
// session cache through a share handle guarded by one lock per kind of data, so
// that calls in a row reuse the connection to the portal.
//
// What every call gets: server certificates checked against the system's trust
// store; http and https only, for the first request and for redirects; redirects
// followed up to kMaxRedirects in a row (the next one fails the call with
// "stopped after 10 redirects"); compressed answers decoded; no cookie store;
// HTTP/1.1, so that status lines arrive with their reason phrase; a connect
// timeout but no overall time limit, so a portal that accepts the connection and
// never answers holds the call as long as it likes (TCP keep-alive ends calls
// over a connection that has died). Calls never raise signals.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tarvo::helper::portal {

inline constexpr long kMaxRedirects = 10;
inline constexpr std::chrono::seconds kConnectTimeout{30};
// The largest answer body a call keeps in memory; the rest is not read.
inline constexpr std::size_t kAnswerLimit = 1024 * 1024;

struct Call {
  std::string_view method{};                // "GET", "POST", "PUT", "DELETE"
  std::string_view url{};                   // used as given: only http and https URLs are sent
  std::optional<std::string_view> token{};  // sent as "Authorization: Bearer <token>"
  std::optional<std::string_view> json{};   // a body, sent with "Content-Type: application/json"
};

struct Answer {
  long status = 0;
  std::string statusLine;  // code and reason as the server sent them: "404 Not Found"
  std::string body;        // decoded; as far as it was read
  // Set when the body could not be read whole (cut off, larger than
  // kAnswerLimit, refused by the sink); `body` keeps what came before.
  std::optional<Error> readError;
};

// Receives an answer body piece by piece; a failure stops the transfer.
using Sink = std::function<Status(std::string_view)>;

enum class Read {
  kAll,           // collect the whole body (up to kAnswerLimit)
  kFailuresOnly,  // collect it only for a status of 400 or above; otherwise leave it unread
};

// Sends the call and waits for the answer. Fails with the client's error text
// when the request cannot be built or sent or no answer head arrives; a failure
// after the head is the answer's readError.
Result<Answer> send(const Call& call, Read read = Read::kAll);
// The same, but the body goes to `sink` as it arrives, whatever the status, and
// Answer::body stays empty.
Result<Answer> send(const Call& call, const Sink& sink);

}  // namespace tarvo::helper::portal
