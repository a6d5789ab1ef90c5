// The date formats of HTTP headers.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace tarvo::router {

// IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT".
std::string httpDate(std::time_t t);
// IMF-fixdate, the obsolete RFC 850 form or the asctime form.
std::optional<std::time_t> parseHttpDate(std::string_view s);

}  // namespace tarvo::router
