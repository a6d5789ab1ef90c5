#include "common/error.hpp"

#include <cctype>
#include <cstring>

namespace tarvo {

Error Error::from_errno(std::string_view op, std::string_view path, int err) {
  // strerror gives "No such file or directory"; the texts that reach clients
  // use the lower-case form "no such file or directory".
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  std::string msg(op);
  if (!path.empty()) {
    msg += ' ';
    msg += path;
  }
  msg += ": ";
  msg += text;
  return Error(std::move(msg), std::error_code(err, std::generic_category()));
}

}  // namespace tarvo
