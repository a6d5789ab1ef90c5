// Content types of the front-end files.
#pragma once

#include <string_view>

namespace tarvo::router {

// The content type for a file name's extension; "" when the extension is unknown.
std::string_view contentTypeByName(std::string_view name);
// The content type of unknown files from their first bytes: text or octet stream.
std::string_view sniffContentType(std::string_view head);

}  // namespace tarvo::router
