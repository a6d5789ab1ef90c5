/*
 * Maps Beast's parse failures to the status of the refusal, and decides whether a request's
 * Transfer-Encoding headers still let its body's end be known.
 */
#include "router/request_reader.hpp"

#include "common/text.hpp"

namespace tarvo::router {

unsigned statusForParseError(const boost::system::error_code& ec) {
  namespace bhttp = boost::beast::http;
  if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) return 431;
  if (ec == bhttp::error::body_limit) return 413;
  if (ec == boost::system::errc::not_enough_memory) return 503;
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) return 0;
  // Any other error of Beast's HTTP category (bad target, bad field, bad chunk and the like)
  // counts as malformed; errors of other categories, such as socket failures, give 0.
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category()) return 400;
  return 0;
}

bool transferEncodingAllowed(const http::Request& req, unsigned version, bool parserChunked) {
  bool any = false;
  std::size_t chunked = 0;
  std::string_view last;
  for (const auto& [name, value] : req.headers) {
    if (!ascii::iequals(name, "Transfer-Encoding")) continue;
    any = true;
    std::string_view list = value;
    while (!list.empty()) {
      std::size_t comma = list.find(',');
      std::string_view item = ascii::trim(list.substr(0, comma), " \t");
      // Parameters after ';' are dropped, so "chunked;x=1" counts as chunked, and empty items such
      // as in "gzip,,chunked" are skipped.
      item = ascii::trim(item.substr(0, item.find(';')), " \t");
      if (!item.empty()) {
        last = item;
        if (ascii::iequals(item, "chunked")) ++chunked;
      }
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  if (!any) return true;
  // Items of every Transfer-Encoding field count in order: "gzip, chunked" on HTTP/1.1 passes,
  // while "chunked, chunked", "chunked, gzip" or any Transfer-Encoding on HTTP/1.0 is refused.
  return version >= 11 && chunked == 1 && ascii::iequals(last, "chunked") && parserChunked;
}

}  // namespace tarvo::router
