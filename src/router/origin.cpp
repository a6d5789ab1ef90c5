/*
 * Compares an Origin header with the host a request was addressed to, and provides the chain
 * checks that refuse state-changing requests from another origin. Both values are split into a
 * host and an optional port by parseAuthority, and a missing port falls back to the scheme's
 * default before the ports are compared.
 */
#include "router/origin.hpp"

#include <optional>

#include "common/envelope.hpp"
#include "common/number.hpp"
#include "common/text.hpp"
#include "handler/auth.hpp"

namespace tarvo::router {
namespace {

struct Authority {
  std::string_view host;
  std::optional<std::uint64_t> port;  // none when left out
};

// "host", "host:port", "[v6]" or "[v6]:port"; nullopt when malformed.
std::optional<Authority> parseAuthority(std::string_view s) {
  Authority a;
  std::string_view rest;
  // An IPv6 literal keeps its brackets as the host; otherwise the host ends at the first colon,
  // and anything after it must be ':' followed by a port no greater than 65535.
  if (s.starts_with('[')) {
    const std::size_t close = s.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    a.host = s.substr(0, close + 1);
    rest = s.substr(close + 1);
  } else {
    const std::size_t colon = s.find(':');
    a.host = s.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : s.substr(colon);
  }
  if (a.host.empty() || a.host.find_first_of("/?#@ \t") != std::string_view::npos)
    return std::nullopt;
  if (!rest.empty()) {
    if (rest.front() != ':') return std::nullopt;
    auto port = number::parseDigits(rest.substr(1));
    if (!port || *port > 65535) return std::nullopt;
    a.port = *port;
  }
  return a;
}

}  // namespace

bool sameOrigin(std::string_view origin, std::string_view host) {
  const std::size_t sep = origin.find("://");
  if (sep == std::string_view::npos) return false;
  const std::string_view scheme = origin.substr(0, sep);
  std::uint64_t ownPort;
  if (ascii::iequals(scheme, "http"))
    ownPort = 80;
  else if (ascii::iequals(scheme, "https"))
    ownPort = 443;
  else
    return false;
  const auto from = parseAuthority(origin.substr(sep + 3));
  const auto to = parseAuthority(ascii::trim(host, " \t"));
  if (!from || !to || !ascii::iequals(from->host, to->host)) return false;
  return from->port.value_or(ownPort) == to->port.value_or(ownPort);
}

bool requireSameOrigin(const http::Request& req, http::Response& res) {
  const std::string_view m = req.method;
  if (m == "GET" || m == "HEAD" || m == "OPTIONS") return true;
  const auto origin = req.header("Origin");
  if (!origin) return true;
  const std::string_view from = ascii::trim(*origin, " \t");
  if (const auto host = req.header("Host"); host && sameOrigin(from, *host)) return true;
  // Only the first X-Forwarded-Host entry, up to a comma, is compared.
  if (const auto forwarded = req.header("X-Forwarded-Host");
      forwarded && sameOrigin(from, forwarded->substr(0, forwarded->find(','))))
    return true;
  http::replyError(res, 403, "cross-origin request refused");
  return false;
}

bool tokenWhenGiven(const http::Request& req, http::Response& res) {
  if (!req.header("Authorization")) return true;
  // Evaluation stops at the origin check, so a cross-origin request carrying a token is refused
  // before the token is examined.
  return requireSameOrigin(req, res) && handler::requireToken(req, res);
}

}  // namespace tarvo::router
