// Errors are values: every working-layer operation returns std::expected<T, Error>.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace tarvo {

// An error carries the exact text that reaches clients and, where it wraps
// another error ("read config: %w"), that cause, so callers can test for it.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, std::error_code code) : message_(std::move(message)), code_(code) {}

  // "<context><cause's message>": the context is the text before the "%w".
  static Error wrap(std::string_view context, Error cause) {
    Error e(std::string(context) + cause.message_, cause.code_);
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

  // The system's error text for a failed call on a path, such as
  // "open /var/log/x.log: no such file or directory".
  static Error from_errno(std::string_view op, std::string_view path, int err);

  const std::string& message() const { return message_; }
  std::error_code code() const { return code_; }
  const Error* cause() const { return cause_.get(); }

  // True when this error or any error it wraps has exactly this message.
  bool is(std::string_view message) const {
    for (const Error* e = this; e != nullptr; e = e->cause())
      if (e->message_ == message) return true;
    return false;
  }

 private:
  std::string message_;
  std::error_code code_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error e) {
  return std::unexpected(std::move(e));
}

}  // namespace tarvo
