// The request and answer as handlers see them. Kept free of the HTTP library so
// that handlers and their tests compile quickly and never depend on the wire.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/fd.hpp"

namespace tarvo::http {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;      // "GET", "POST", ... as received
  std::string target;      // the request target as received, query included
  std::string path;        // percent-decoded path, without the query
  std::string query;       // raw text after "?", empty when there is none
  bool has_query = false;  // a "?" was present (even with an empty query)
  Fields headers;          // in arrival order, names as received
  std::string body;
  Fields params;            // path parameters of the matched route (":id" -> "id")
  std::string remote_addr;  // the peer's IP address

  // First header of that name, compared without regard to letter case.
  std::optional<std::string_view> header(std::string_view name) const;
  // Path parameter by name; empty when the route has no such parameter.
  std::string_view param(std::string_view name) const;
};

// A body taken from an open file and sent without copying it through user space:
// each piece is some text followed by a range of the file (either may be empty).
// One piece covers a plain or single-range answer; multipart/byteranges answers
// interleave the part headers as text.
struct FileBody {
  struct Piece {
    std::string text;
    off_t offset = 0;
    std::uint64_t length = 0;
  };

  explicit FileBody(Fd file) : fd(std::move(file)) {}

  std::uint64_t size() const;

  Fd fd;
  std::vector<Piece> pieces;
};

struct Response {
  int status = 200;
  Fields headers;  // Content-Type included; Content-Length is the server's business
  std::string body;
  // When set, the answer's body comes from this file and `body` is ignored.
  std::shared_ptr<FileBody> file;
  // Errors recorded while answering; each shows in the request log line.
  std::vector<std::string> errors;

  // Replaces a header of the same name (case-insensitive) or adds it.
  void set_header(std::string_view name, std::string_view value);
  std::optional<std::string_view> header(std::string_view name) const;
};

using Handler = std::function<void(Request&, Response&)>;

}  // namespace tarvo::http
