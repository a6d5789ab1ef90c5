/*
 * Formats and parses HTTP header dates in UTC, through gmtime_r and timegm, so the local time zone
 * never enters.
 */
#include "router/http_dates.hpp"

namespace tarvo::router {

std::string httpDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

std::optional<std::time_t> parseHttpDate(std::string_view s) {
  std::string text(s);
  for (const char* format :
       {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    std::tm tm{};
    const char* end = ::strptime(text.c_str(), format, &tm);
    // A format matches only when strptime consumes the whole text; the three formats are tried in
    // order.
    if (end != nullptr && *end == '\0') return ::timegm(&tm);
  }
  return std::nullopt;
}

}  // namespace tarvo::router
