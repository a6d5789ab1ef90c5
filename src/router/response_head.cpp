/*
 * Builds answer heads as bytes: appendHead writes the status line, lets the handler's headers
 * through passHeader, then adds the server's Date, framing and Connection lines; refusal builds a
 * whole plain-text answer that closes the connection. currentDate keeps one Date text per thread.
 */
#include "router/response_head.hpp"

#include <ctime>

#include <boost/beast/http/status.hpp>

#include "common/text.hpp"
#include "router/answer_headers.hpp"
#include "router/http_dates.hpp"

namespace tarvo::router {

namespace bhttp = boost::beast::http;

const std::string& currentDate() {
  // Thread-local, so no lock is needed; the text is rebuilt only when time() reaches a new second.
  thread_local std::time_t last = 0;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    last = now;
    text = httpDate(now);
  }
  return text;
}

bool passHeader(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (char c : name)
    if (!ascii::isAlnum(c) && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos)
      return false;
  // A CR, LF or NUL in a value would split the head into extra lines, so the header is dropped.
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) return false;
  for (std::string_view own : {"Content-Length", "Transfer-Encoding", "Connection", "Date"})
    if (ascii::iequals(name, own)) return false;
  return true;
}

bool bodylessStatus(int status) {
  return status < 200 || status == 204 || status == 304;
}

int wireStatus(int status) {
  return status >= 100 && status <= 999 ? status : 500;
}

void appendHead(std::string& out, const http::Response& res, unsigned version, bool keep,
                Framing framing, std::uint64_t length) {
  const int status = wireStatus(res.status);
  out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  std::string_view reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  out.append(reason.data(), reason.size());
  out += "\r\n";
  for (const auto& [name, value] : res.headers) {
    if (!passHeader(name, value)) continue;
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  out += "Date: ";
  out += currentDate();
  out += "\r\n";
  // A bodyless status gets no framing line even when the caller passed kLength.
  if (!bodylessStatus(status)) {
    if (framing == Framing::kLength) {
      out += "Content-Length: ";
      out += std::to_string(length);
      out += "\r\n";
    } else if (framing == Framing::kChunked) {
      out += "Transfer-Encoding: chunked\r\n";
    }
  }
  // HTTP/1.1 keeps connections by default and 1.0 closes them, so each version states only a
  // departure from its default.
  if (version >= 11 && !keep) out += "Connection: close\r\n";
  if (version == 10 && keep) out += "Connection: keep-alive\r\n";
  out += "\r\n";
}

std::string refusal(unsigned status) {
  std::string_view reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  // The body is the status text itself: "431 Request Header Fields Too Large" is 35 bytes, which
  // becomes the Content-Length.
  std::string body = std::to_string(status) + " " + std::string(reason);
  std::string out = "HTTP/1.1 " + body + "\r\nContent-Type: text/plain; charset=utf-8\r\n";
  for (const auto& [name, value] : kHardeningHeaders) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  return out + "Date: " + currentDate() +
         "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

}  // namespace tarvo::router
