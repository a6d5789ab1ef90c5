// How the server reads a request off the wire: Beast's parser, with the head
// going straight into the handler's request and the body growing only as far as
// a shared budget allows. Kept apart from the sockets so that the framing (the
// head, the body's length, chunked bodies and their trailers) can be driven
// with bytes alone.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

// GCC takes the empty optional that content_length() can return for an
// uninitialized one once it is inlined (seen with the sanitizers).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/beast/http/basic_parser.hpp>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#include <boost/beast/http/error.hpp>

#include "common/http.hpp"

namespace tarvo::router {

// The memory that all request bodies held at once may take.
class BodyBudget {
 public:
  // Takes `n` more bytes of the budget; false when they are not there.
  virtual bool takeBody(std::uint64_t n) = 0;

 protected:
  ~BodyBudget() = default;
};

// The parser's view of a request. `reserved` counts the bytes of the budget
// taken for this request's body; whoever ends the request gives them back.
class RequestReader final : public boost::beast::http::basic_parser<true> {
  using ErrorCode = boost::system::error_code;
  using View = boost::beast::string_view;

 public:
  RequestReader(http::Request& req, BodyBudget& budget, std::uint64_t& reserved)
      : req_(req), budget_(budget), reserved_(reserved) {}

  unsigned version() const { return version_; }

 private:
  void on_request_impl(boost::beast::http::verb, View method, View target, int version,
                       ErrorCode&) override {
    req_.method.assign(method.data(), method.size());
    req_.target.assign(target.data(), target.size());
    version_ = static_cast<unsigned>(version);
  }
  void on_response_impl(int, View, int, ErrorCode&) override {}
  void on_field_impl(boost::beast::http::field, View name, View value, ErrorCode&) override {
    req_.headers.emplace_back(std::string(name.data(), name.size()),
                              std::string(value.data(), value.size()));
  }
  void on_header_impl(ErrorCode&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, ErrorCode& ec) override {
    // The budget for a known length was taken before the body was let in.
    if (length && *length > 0) grow(*length, ec);
  }
  std::size_t on_body_impl(View body, ErrorCode& ec) override {
    return append(std::string_view(body.data(), body.size()), ec);
  }
  void on_chunk_header_impl(std::uint64_t, View, ErrorCode&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, View body, ErrorCode& ec) override {
    return append(std::string_view(body.data(), body.size()), ec);
  }
  void on_finish_impl(ErrorCode&) override {}

  std::size_t append(std::string_view piece, ErrorCode& ec) {
    std::size_t need = req_.body.size() + piece.size();
    if (need > req_.body.capacity()) {
      grow(std::max(need, req_.body.capacity() * 2), ec);
      if (ec) return 0;
    }
    req_.body.append(piece);
    return piece.size();
  }
  void grow(std::uint64_t capacity, ErrorCode& ec) {
    if (capacity > reserved_) {
      if (!budget_.takeBody(capacity - reserved_)) {
        ec = boost::system::errc::make_error_code(boost::system::errc::not_enough_memory);
        return;
      }
      reserved_ = capacity;
    }
    req_.body.reserve(static_cast<std::size_t>(capacity));
  }

  http::Request& req_;
  BodyBudget& budget_;
  std::uint64_t& reserved_;
  unsigned version_ = 11;
};

// RFC 9112 6.3: only a chunked body of HTTP/1.1 can be delimited; any other
// Transfer-Encoding would leave the body's end to guesswork. `chunked` is the
// parser's own finding.
bool transferEncodingAllowed(const http::Request& req, unsigned version, bool chunked);

}  // namespace tarvo::router
