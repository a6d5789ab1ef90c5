// Requests that change state, sent from a page of another origin: a browser
// that shows a foreign page can be made to post a form to the gateway (with the
// administrator's address, and with whatever the gateway counts for it), but it
// always names the page's origin in the Origin header. Callers that send no
// Origin (scripts, curl) are not browsers acting for another page.
#pragma once

#include <string_view>

#include "common/http.hpp"

namespace tarvo::router {

// Whether `origin`, an Origin header's value, names the origin the request was
// sent to: the scheme http or https (a proxy in front may add TLS) with the
// host and port of the request's Host header, however the page was reached (by
// address, by name, through another port). Host names compare without regard
// to letter case; a port left out is the scheme's own (80, 443), and a Host
// without a port matches the origin's scheme's own. "null", a path, or no Host
// never match.
bool sameOrigin(std::string_view origin, std::string_view host);

// A check of the request chain: a request with a method other than GET, HEAD
// and OPTIONS whose Origin header names another origin is answered 403
// {"error":"cross-origin request refused"}, before anything else of it runs or
// counts. Requests without Origin pass. The origin the request was sent to is
// its Host, or the first host of X-Forwarded-Host, which a proxy in front that
// addresses the gateway by another name or port sets: a page of another origin
// can make a browser send neither (a header of its own would need the
// gateway's consent to a cross-origin request, which it never gives).
bool requireSameOrigin(const http::Request& req, http::Response& res);

// The check of the one route that a page of another origin may call, the
// confirmation of a guarded network change: the page confirms from the
// gateway's new address, another origin, where it holds no token. A request
// with an Authorization header passes requireSameOrigin and the token check
// like any other; one without passes, to prove itself by the one-time secret
// in its body (handler::confirmChange).
bool tokenWhenGiven(const http::Request& req, http::Response& res);

}  // namespace tarvo::router
