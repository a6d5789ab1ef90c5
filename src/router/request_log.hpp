// The request log: one line on standard output per answered request.
#pragma once

#include <chrono>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "common/http.hpp"

namespace tarvo::router {

// The query parameter that carries the page's portal token: its value is shown as
// "*" in the request log and in panic reports.
inline constexpr std::string_view kSecretQueryItem = "token";
// The query parameter that carries a live log's ticket, masked the same way.
inline constexpr std::string_view kTicketQueryItem = "ticket";
// The query with both shown as "*".
std::string maskSecrets(std::string_view query);

struct LogEntry {
  std::time_t time = 0;  // when the answer was complete
  int status = 0;
  std::chrono::nanoseconds latency{0};
  std::string client;
  std::string method;
  std::string path;  // decoded path, with "?" and the raw query (secrets masked) when there is one
  std::vector<std::string> errors;
};

// "0s", "123ns", "1.5µs", "12.345678ms", "1.000000001s", "1m5s", "1h2m3s".
std::string formatDuration(std::chrono::nanoseconds d);

// "2024/01/02 - 15:04:05" in local time.
std::string logTime(std::time_t t);

// The client's address: the first entry of X-Forwarded-For when every entry of
// it is an IP address, else X-Real-IP under the same rule, else the peer.
std::string clientAddress(const http::Request& req);

// The whole line, line end and error lines included.
std::string formatLogLine(const LogEntry& e, bool colour);

// True when `fd` is a terminal and TERM is not "dumb".
bool wantColour(int fd);

// Writes `text` with one write(2) (and finishes a short write); a failure to
// write is ignored.
void writeLog(int fd, std::string_view text);

}  // namespace tarvo::router
