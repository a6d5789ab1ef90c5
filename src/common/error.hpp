// Errors are values: every operation that can fail returns Result<T> or Status,
// and a caller that ignores one fails the build.
//
// An Error carries three things:
//   - the exact text that reaches clients and logs ("exit status 1",
//     "read config: open /etc/x.yaml: no such file or directory");
//   - the error it wraps, when it adds a context to another one ("read config: %w"),
//     so callers can look through the context;
//   - a kind, for the code that must branch on what happened. Code tests kinds,
//     never message texts: the texts belong to the clients.
// A failed host command also keeps what it printed (output()), because several
// answers show it next to the error.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace tarvo {

enum class ErrorKind {
  kOther,
  kNotFound,             // a file, record or program that does not exist
  kAlreadyExists,        // a record that must not exist yet does
  kInvalidInput,         // a request or file that does not bind or parse
  kDenied,               // credentials that do not prove who is asking
  kRangeNotSatisfiable,  // a byte range that lies wholly outside the file
  kConnectionBroken,     // the peer went away (broken pipe, reset)
  kStoreClosed,          // the user store is not open
  kExitStatus,           // a host program ended with a status other than 0
  kSignal,               // a host program was ended by a signal
  kTimedOut,             // a time limit passed (a program killed at its limit)
  kNoVersion,            // a package with no installed or candidate version
  kBusy,                 // too much of the same work is waiting already; try again soon
  kConflict,             // other work under way forbids this now (a change still pending)
  kGone,                 // what the request names has ended (a change already rolled back)
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kOther)
      : message_(std::move(message)), kind_(kind) {}
  // A system error; ENOENT counts as kNotFound.
  Error(std::string message, std::error_code code);

  // "<context><cause's message><after>": the context is the text before the
  // "%w", `after` the text that follows it. The result has the cause's kind,
  // system code and output.
  static Error wrap(std::string_view context, Error cause, std::string_view after = {});

  // The system's error text for a failed call on a path, such as
  // "open /var/log/x.log: no such file or directory" (path may be empty:
  // "pipe: too many open files").
  static Error fromErrno(std::string_view op, std::string_view path, int err);

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  std::error_code code() const { return code_; }
  const Error* cause() const { return cause_.get(); }

  // True when this error or any error it wraps is of that kind.
  bool is(ErrorKind kind) const;

  // What a failed host program printed, as collected; empty otherwise.
  const std::string& output() const { return output_; }
  Error&& withOutput(std::string output) && {
    output_ = std::move(output);
    return std::move(*this);
  }

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::kOther;
  std::error_code code_;
  std::shared_ptr<const Error> cause_;
  std::string output_;
};

// std::expected whose result cannot be dropped silently. A deliberate drop is
// written (void)call() next to a comment saying why.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result() = default;
  Result(Base b) : Base(std::move(b)) {}
};

using Status = Result<void>;

inline std::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::kOther) {
  return std::unexpected(Error(std::move(message), kind));
}
inline std::unexpected<Error> fail(Error e) {
  return std::unexpected(std::move(e));
}

}  // namespace tarvo
