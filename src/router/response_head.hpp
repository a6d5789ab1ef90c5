// The head of an answer as it goes on the wire: the status line, the headers a
// handler set that may pass, the server's own (Date, the body's framing,
// Connection), and the plain refusals of requests that could not be taken.
// Bytes only: the connections write what these build.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/http.hpp"

namespace tarvo::router {

// How the body after a head is delimited.
enum class Framing {
  kLength,      // Content-Length
  kChunked,     // Transfer-Encoding: chunked
  kUntilClose,  // neither: the body ends with the connection (HTTP/1.0 streams)
};

// The "Date" value for now, formatted at most once a second per thread.
const std::string& currentDate();

// A header the server may pass on: a token name that is not the server's own
// business (Content-Length, Transfer-Encoding, Connection, Date), and a value
// that cannot break the head apart.
bool passHeader(std::string_view name, std::string_view value);

// Statuses whose answers never carry a body: 1xx, 204 and 304.
bool bodylessStatus(int status);

// The status sent for what a handler set: outside 100 to 999 it is 500.
int wireStatus(int status);

// Appends the status line and header lines of `res` to `out`, for an HTTP/1.0
// or 1.1 (`version` 10 or 11) client, keeping the connection or not; `length`
// is the body's for Framing::kLength. Bodyless statuses get no framing header.
void appendHead(std::string& out, const http::Response& res, unsigned version, bool keep,
                Framing framing, std::uint64_t length);

// The whole answer to a request that could not be taken ("431 Request Header
// Fields Too Large" as plain text); the connection closes after it.
std::string refusal(unsigned status);

}  // namespace tarvo::router
