// The front-end files: index.html for every unmatched request, the favicon and
// the files below assets/, served by the ordinary HTTP file rules (content type
// by extension, Last-Modified and conditional requests, byte ranges). Names are
// resolved by the kernel inside the front-end directory only, so that neither
// "..", an encoded slash nor a symbolic link can reach a file outside it.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/http.hpp"

namespace tarvo::router {

// The fallback: distDir/index.html.
void serveIndex(http::Request& req, http::Response& res);
// GET and HEAD /assets/*filepath: a file below distDir/assets; a name that does
// not exist there gets the fallback.
void serveAsset(http::Request& req, http::Response& res);
// GET and HEAD /favicon.svg.
void serveFavicon(http::Request& req, http::Response& res);

// Serves the open file `fd` (taken over) named `name` by the file rules.
void serveContent(const http::Request& req, http::Response& res, int fd, std::string_view name,
                  const struct stat& st);

// The content type for a file name's extension; "" when the extension is unknown.
std::string_view contentTypeByName(std::string_view name);
// The content type of unknown files from their first bytes: text or octet stream.
std::string_view sniffContentType(std::string_view head);

// IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT".
std::string httpDate(std::time_t t);
// IMF-fixdate, the obsolete RFC 850 form or the asctime form.
std::optional<std::time_t> parseHttpDate(std::string_view s);

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
};
// A Range header against a file of `size` bytes. Errors: "invalid range", and
// "invalid range: failed to overlap" when no range is satisfiable.
Result<std::vector<ByteRange>> parseRanges(std::string_view header, std::uint64_t size);

}  // namespace tarvo::router
