// The front-end files: index.html for every unmatched request, the favicon and
// the files below assets/, served by the ordinary HTTP file rules (content type
// by extension, Last-Modified and conditional requests, byte ranges). Names are
// resolved by the kernel inside the front-end directory only, so that neither
// "..", an encoded slash nor a symbolic link can reach a file outside it.
//
// The build writes compressed copies next to the files (name.br, name.gz); a
// client that accepts one of those codings gets the copy, with Content-Encoding
// and Vary: Accept-Encoding, sent by sendfile like any file. Hashed files below
// assets/ may be cached for a year; index.html and the favicon are revalidated.
#pragma once

#include <sys/stat.h>

#include <string_view>

#include "common/fd.hpp"
#include "common/http.hpp"
#include "router/byte_ranges.hpp"
#include "router/content_types.hpp"
#include "router/http_dates.hpp"

namespace tarvo::router {

// The fallback: distDir/index.html.
void serveIndex(http::Request& req, http::Response& res);
// GET and HEAD /assets/*filepath: a file below distDir/assets; a name that does
// not exist there gets the fallback.
void serveAsset(http::Request& req, http::Response& res);
// GET and HEAD /favicon.svg.
void serveFavicon(http::Request& req, http::Response& res);

// Serves the open file `fd` named `name` by the file rules, as it is: no coding,
// no caching rule.
void serveContent(const http::Request& req, http::Response& res, Fd fd, std::string_view name,
                  const struct stat& st);

}  // namespace tarvo::router
