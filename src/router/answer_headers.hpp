// The headers every answer carries for a page that holds a session token: no
// sniffing of content types, no framing by other pages, no Referer leaving the
// gateway; API answers are never stored by a browser or a proxy; and, once
// plain HTTP only redirects to HTTPS, the browser is told to use HTTPS alone.
#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "common/http.hpp"

namespace tarvo::router {

// On every answer, the refusals of requests that could not be read included.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kHardeningHeaders{{
    {"X-Content-Type-Options", "nosniff"},
    {"X-Frame-Options", "DENY"},
    {"Referrer-Policy", "no-referrer"},
}};

// The page's own policy is in its index.html; framing can only be refused by a
// header, so the page's answers carry that part. API answers are data only.
inline constexpr std::string_view kPagePolicy = "frame-ancestors 'none'";
inline constexpr std::string_view kApiPolicy = "default-src 'none'; frame-ancestors 'none'";
inline constexpr std::string_view kStrictTransport = "max-age=31536000";

// Reads HTTPS_REDIRECT (true in any letter case: on) once at start, before serving.
void loadAnswerSettings();

// Sets the headers for an answer to a request for `path`, before its handler
// runs, so that streamed answers carry them too; a handler may still replace
// one (the front-end files set their own Cache-Control).
void addAnswerHeaders(std::string_view path, http::Response& res);

namespace testing {
// Whether answers carry Strict-Transport-Security, as HTTPS_REDIRECT=true does.
void setStrictTransport(bool on);
}  // namespace testing

}  // namespace tarvo::router
