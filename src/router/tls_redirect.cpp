/*
 * Builds the redirect that a plain HTTP request gets toward the TLS listener. The status comes
 * from the method alone. The https Location takes its host from the Host header only when hostOf
 * accepts it. hostOf accepts a bare name, an IPv4 address or a bracketed IPv6 address, each with
 * an optional numeric port, and anything else falls back to the listener's local address.
 */
#include "router/tls_redirect.hpp"

#include <cctype>

#include "common/text.hpp"

namespace tarvo::router {
namespace {

bool hostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.';
}

// The host part of a Host header: a name or IPv4 address, or an IPv6 address
// in brackets; the port after it is dropped. Empty when it is none of these.
std::string_view hostOf(std::string_view authority) {
  if (authority.empty()) return {};
  std::string_view host;
  std::string_view rest;
  if (authority.front() == '[') {
    const std::size_t close = authority.find(']');
    // The opening bracket is at index 0, so close < 3 rejects "[]" and "[x]"; for "[::1]:8080",
    // close is 4, host is "[::1]" and rest is ":8080".
    if (close == std::string_view::npos || close < 3) return {};
    host = authority.substr(0, close + 1);
    for (char c : host.substr(1, host.size() - 2))
      if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) return {};
    rest = authority.substr(close + 1);
  } else {
    const std::size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
    // A name longer than 253 characters, or an empty one such as in ":80", gives no host.
    if (host.empty() || host.size() > 253) return {};
    for (char c : host)
      if (!hostChar(c)) return {};
  }
  if (!rest.empty()) {
    // At most five characters may follow the colon, each a digit, so ":8080" passes while ":80a"
    // and ":123456" empty the whole host.
    if (rest.front() != ':' || rest.size() > 6) return {};
    for (char c : rest.substr(1))
      if (c < '0' || c > '9') return {};
  }
  return host;
}

}  // namespace

unsigned redirectStatus(std::string_view method) {
  return method == "GET" || method == "HEAD" ? 301 : 308;
}

std::string redirectLocation(const http::Request& req, std::string_view localAddress,
                             std::uint16_t tlsPort) {
  std::string_view host;
  if (auto h = req.header("Host")) host = hostOf(ascii::trim(*h, " \t"));
  std::string out = "https://";
  if (!host.empty()) {
    out += host;
  } else if (localAddress.find(':') != std::string_view::npos) {
    out += '[';
    out += localAddress;
    out += ']';
  } else {
    out += localAddress;
  }
  if (tlsPort != 443) out += ":" + std::to_string(tlsPort);
  if (!req.target.empty() && req.target.front() == '/' &&
      (req.target.size() < 2 || req.target[1] != '/'))
    out += req.target;
  else
    out += '/';
  return out;
}

}  // namespace tarvo::router
