// Texts quoted for messages and logs: in double quotes, with backslash escapes
// for '"', '\\' and every character that does not print.
#pragma once

#include <string>
#include <string_view>

namespace tarvo {

// Invalid UTF-8 bytes come out as \xNN, non-printable characters as \a \b \f \n
// \r \t \v, \xNN, \uNNNN or \UNNNNNNNN; printable non-ASCII text stays as it is.
std::string quote(std::string_view s);

}  // namespace tarvo
