/*
 * Builds Error values: the constructors choose the kind, wrap nests one error inside another,
 * fromErrno turns an errno into client text, and is searches the chain.
 */
#include "common/error.hpp"

#include <cerrno>
#include <cstring>

#include "common/text.hpp"

namespace tarvo {

Error::Error(std::string message, std::error_code code)
    : message_(std::move(message)),
      kind_(code == std::errc::no_such_file_or_directory ? ErrorKind::kNotFound
                                                         : ErrorKind::kOther),
      code_(code) {}

Error Error::wrap(std::string_view context, Error cause, std::string_view after) {
  // The wrapper copies the cause's kind, code and output, so callers that read only the outer
  // error still see them.
  Error e(std::string(context) + cause.message_ + std::string(after), cause.kind_);
  e.code_ = cause.code_;
  e.output_ = cause.output_;
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::fromErrno(std::string_view op, std::string_view path, int err) {
  // strerror gives "No such file or directory"; the texts that reach clients
  // use the lower-case form "no such file or directory".
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = ascii::lower(text[0]);
  std::string msg(op);
  if (!path.empty()) {
    msg += ' ';
    msg += path;
  }
  msg += ": ";
  msg += text;
  return Error(std::move(msg), std::error_code(err, std::generic_category()));
}

bool Error::is(ErrorKind kind) const {
  // Follows cause() until it is null; a wrapped kNotFound answers at the first step, since wrap
  // copied the kind.
  for (const Error* e = this; e != nullptr; e = e->cause())
    if (e->kind_ == kind) return true;
  return false;
}

}  // namespace tarvo
