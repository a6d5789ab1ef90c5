#include "router/request_reader.hpp"

#include "common/text.hpp"

namespace tarvo::router {

bool transferEncodingAllowed(const http::Request& req, unsigned version, bool parser_chunked) {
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
  return version >= 11 && chunked == 1 && ascii::iequals(last, "chunked") && parser_chunked;
}

}  // namespace tarvo::router
