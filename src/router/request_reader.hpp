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

// Where a request's body takes its memory from (the shared budget, for the
// connection's client).
class BodyMemory {
 public:
  // Takes `n` more bytes; false when they are not there.
  virtual bool takeBody(std::uint64_t n) = 0;

 protected:
  ~BodyMemory() = default;
};

// The parser's view of a request. `reserved` counts the bytes taken from
// BodyMemory for this request's body; whoever ends the request gives them back.
//
// The body's buffer grows as its bytes arrive, at most doubling and never
// beyond the length announced or the limit (a head alone takes nothing), and takes from
// BodyMemory only while charge() is on: a body no larger than the small limit
// of the routes open to anyone is held like the head, within the connection.
//
// Chunked bodies: a chunk-size line with its extensions, and the trailer
// section, are held to their limit however the bytes arrive (the server checks
// what waits unfinished in its buffer; here what arrived in one piece).
class RequestReader final : public boost::beast::http::basic_parser<true> {
  using ErrorCode = boost::system::error_code;
  using View = boost::beast::string_view;

 public:
  RequestReader(http::Request& req, BodyMemory& memory, std::uint64_t& reserved)
      : req_(req), memory_(memory), reserved_(reserved) {}

  unsigned version() const { return version_; }
  // The largest body taken (beyond it: bodyLimit); the buffer never grows past it.
  void limit(std::uint64_t n) {
    body_limit(n);
    limit_ = n;
  }
  void charge(bool on) { charge_ = on; }
  void chunkLimit(std::size_t n) { chunkLimit_ = n; }

  // put() with the start of the buffer noted, so that a chunk-size line can be
  // measured from its first byte.
  std::size_t feed(const char* data, std::size_t size, ErrorCode& ec) {
    begin_ = data;
    return put(boost::asio::const_buffer(data, size), ec);
  }

 private:
  void on_request_impl(boost::beast::http::verb, View method, View target, int version,
                       ErrorCode&) override {
    req_.method.assign(method.data(), method.size());
    req_.target.assign(target.data(), target.size());
    version_ = static_cast<unsigned>(version);
  }
  void on_response_impl(int, View, int, ErrorCode&) override {}
  void on_field_impl(boost::beast::http::field, View name, View value, ErrorCode& ec) override {
    if (is_header_done()) {
      // A trailer field: the section is counted as it would stand on the wire.
      trailers_ += name.size() + value.size() + 4;
      if (trailers_ > chunkLimit_) {
        ec = boost::beast::http::error::bad_field;
        return;
      }
    }
    req_.headers.emplace_back(std::string(name.data(), name.size()),
                              std::string(value.data(), value.size()));
  }
  void on_header_impl(ErrorCode&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, ErrorCode&) override {
    announced_ = length.value_or(0);
  }
  std::size_t on_body_impl(View body, ErrorCode& ec) override {
    return append(std::string_view(body.data(), body.size()), ec);
  }
  void on_chunk_header_impl(std::uint64_t, View extensions, ErrorCode& ec) override {
    // The line runs from after the line feed before it (or the buffer's start)
    // to the end of its extensions, then CRLF.
    if (begin_ == nullptr) return;
    const char* end = extensions.data() + extensions.size();
    const char* start = end;
    while (start > begin_ && start[-1] != '\n')
      --start;
    if (static_cast<std::size_t>(end - start) + 2 > chunkLimit_)
      ec = boost::beast::http::error::bad_chunk_extension;
  }
  std::size_t on_chunk_body_impl(std::uint64_t, View body, ErrorCode& ec) override {
    return append(std::string_view(body.data(), body.size()), ec);
  }
  void on_finish_impl(ErrorCode&) override {}

  std::size_t append(std::string_view piece, ErrorCode& ec) {
    const std::size_t need = req_.body.size() + piece.size();
    if (need > req_.body.capacity()) {
      std::uint64_t want = std::max<std::uint64_t>(need, req_.body.capacity() * 2);
      const std::uint64_t most = announced_ >= need ? announced_ : limit_;
      if (most >= need) want = std::min(want, most);
      grow(want, ec);
      if (ec) return 0;
    }
    req_.body.append(piece);
    return piece.size();
  }
  void grow(std::uint64_t capacity, ErrorCode& ec) {
    if (charge_ && capacity > reserved_) {
      if (!memory_.takeBody(capacity - reserved_)) {
        ec = boost::system::errc::make_error_code(boost::system::errc::not_enough_memory);
        return;
      }
      reserved_ = capacity;
    }
    req_.body.reserve(static_cast<std::size_t>(capacity));
  }

  http::Request& req_;
  BodyMemory& memory_;
  std::uint64_t& reserved_;
  unsigned version_ = 11;
  bool charge_ = true;
  std::size_t chunkLimit_ = ~std::size_t{0};
  std::uint64_t announced_ = 0;  // the Content-Length, 0 for none
  std::uint64_t limit_ = ~std::uint64_t{0};
  std::size_t trailers_ = 0;
  const char* begin_ = nullptr;
};

// The status of the refusal for what the parser refused: 431 for a head
// beyond its limit, 413 for a body beyond its, 503 when the body budget is
// spent, 400 for anything malformed; 0 when nothing should be answered (the
// client stopped half-way, or the connection failed).
unsigned statusForParseError(const boost::system::error_code& ec);

// RFC 9112 6.3: only a chunked body of HTTP/1.1 can be delimited; any other
// Transfer-Encoding would leave the body's end to guesswork. `chunked` is the
// parser's own finding.
bool transferEncodingAllowed(const http::Request& req, unsigned version, bool chunked);

}  // namespace tarvo::router
