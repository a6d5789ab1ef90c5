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

#include "common/error.hpp"
#include "common/fd.hpp"

namespace tarvo::http {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;     // "GET", "POST", ... as received
  std::string target;     // the request target as received, query included
  std::string path;       // percent-decoded path, without the query
  std::string query;      // raw text after "?", empty when there is none
  bool hasQuery = false;  // a "?" was present (even with an empty query)
  Fields headers;         // in arrival order, names as received
  std::string body;
  Fields params;           // path parameters of the matched route (":id" -> "id")
  std::string remoteAddr;  // the peer's IP address

  // First header of that name, compared without regard to letter case.
  std::optional<std::string_view> header(std::string_view name) const;
  // Path parameter by name; empty when the route has no such parameter.
  std::string_view param(std::string_view name) const;
  // The first value of a query parameter, decoded (see queryItems); nullopt when
  // the query has no item of that name.
  std::optional<std::string> queryValue(std::string_view name) const;
};

// Query strings: items separated by "&", each a key and a value separated by the
// first "=" (an item without "=" has an empty value), both percent-encoded with
// "+" standing for a blank. Items whose key or value holds a malformed escape are
// skipped, as if absent.
//
// The text with its escapes decoded; nullopt for a malformed escape.
std::optional<std::string> queryUnescape(std::string_view s);
// The query as it is, except that the value of every item whose decoded key is
// `name` reads `mask` (empty values stay empty): for logs that must not show a
// secret passed in the query.
std::string maskQueryValue(std::string_view query, std::string_view name, std::string_view mask);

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

struct Response;

// Where a streamed body goes. The server gives each request that runs on a worker
// thread one of these; a handler called without a server (as in unit tests) has
// none, and its streamed body collects in Response::body instead.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // The first call sends the status and headers of `res` ahead of the chunk.
  virtual Status write(Response& res, std::string_view chunk) = 0;
  virtual Status finish(Response& res) = 0;
  // Ends a started body without its proper end: what was written still goes out,
  // then the connection closes, and `why` shows in the request log.
  virtual void abort(Response& res, std::string_view why) = 0;
  // True once the head has gone out.
  virtual bool started() const = 0;
};

// Streams an answer's body while it is being produced, for a handler that relays
// bytes as they arrive (from a remote server, say) instead of collecting them:
//
//   void Relay(http::Request& req, http::Response& res) {
//     res.status = 200;
//     res.setHeader("Content-Type", "application/json");
//     http::BodyWriter out = res.stream();
//     while (auto piece = next()) {                  // e.g. from a libcurl callback
//       if (auto st = out.write(*piece); !st) return;  // the client has gone
//     }
//     (void)out.finish();  // optional: returning from the handler ends the body too
//   }
//
// - The status and headers set before the first write() go out with it, and the
//   body follows with chunked transfer encoding (to an HTTP/1.0 client as it is,
//   the connection closing at its end); no Content-Length is sent. Changes to the
//   status or headers after the first write() have no effect on the wire.
// - write() blocks the calling thread until the connection has room for the chunk:
//   at most 64 KiB wait for the client at any time, so a slow client slows the
//   producer down instead of filling memory. It fails with kConnectionBroken once
//   the client has gone or has taken nothing for the server's write time limit;
//   every later write() fails the same way, and the producer should stop.
// - abort() ends a body whose source failed half-way: the bytes written so far
//   still go out, but the body's end is not sent and the connection closes, so the
//   client sees the body cut short instead of a whole but truncated answer.
// - finish() sends the end of the body and waits until the client has taken it.
//   Returning from the handler finishes a stream that is still open.
// - A handler that never writes answers as usual, with Response::body.
// - The request log line is written when the stream has ended, with the status
//   that was sent; a failure that unwinds the handler after the first write()
//   closes the connection, so the client sees the body cut short.
// - Only handlers that run on worker threads (the default for a route) may stream;
//   the quick routes answered on the network threads may not block.
// - An answer to HEAD sends the head only; writes then succeed and send nothing.
class BodyWriter {
 public:
  explicit BodyWriter(Response& res) : res_(&res) {}
  Status write(std::string_view chunk);
  Status finish();
  void abort(std::string_view why);

 private:
  Response* res_;
};

// The event loop of the connection that carries a LiveBody: the body's work
// runs there, and never blocks it.
class LiveLoop {
 public:
  virtual ~LiveLoop() = default;
  // Calls `ready` on this loop each time `fd` is readable, until the handle
  // returned is let go; `fd` must stay open as long as the handle.
  virtual std::shared_ptr<void> watch(int fd, std::function<void()> ready) = 0;
  // Runs `work` on a worker thread (work that may wait: a command, the
  // executor), then `then` on this loop.
  virtual void offload(std::function<void()> work, std::function<void()> then) = 0;
};

// An answer whose body goes on after its handler has returned, produced on the
// connection's event loop as its source grows (server-sent events of a log),
// so that no worker thread is held while it waits. The head (status and
// headers of the Response) goes out first; the connection closes when the body
// ends. A client that takes nothing for the server's write time limit is
// closed; one that closes its side ends the body.
class LiveBody {
 public:
  enum class Next {
    kWait,  // nothing more now: the body calls `wake` when there is
    kEnd,   // the body is complete
  };
  virtual ~LiveBody() = default;
  // Once, on the loop, when the head is on its way. `wake` and `drop` may be
  // called from the loop or from any thread: `wake` makes the loop call next()
  // again, `drop` ends the connection (its reason logged), even while a piece
  // waits for the client.
  virtual void begin(LiveLoop& loop, std::function<void()> wake,
                     std::function<void(std::string why)> drop) = 0;
  // Appends at most `room` bytes (a little more to finish a line is allowed)
  // of the body to `out`; called again once they have gone out. An error ends
  // the connection, its text in the request log.
  virtual Result<Next> next(std::string& out, std::size_t room) = 0;
  // The connection has ended (client gone, server stopping, error): on the
  // loop, once; let go of what the body holds.
  virtual void end() = 0;
};

struct Response {
  int status = 200;
  Fields headers;  // Content-Type included; Content-Length is the server's business
  std::string body;
  // When set, the answer's body comes from this file and `body` is ignored.
  std::shared_ptr<FileBody> file;
  // Errors recorded while answering; each shows in the request log line.
  std::vector<std::string> errors;

  // When set (and nothing was streamed), the answer's body comes from this
  // source on the connection's loop once the handler has returned; `body` is
  // ignored (see LiveBody).
  std::shared_ptr<LiveBody> live;

  // Set by the server for requests whose handler may stream (see BodyWriter).
  std::shared_ptr<BodySink> sink;
  // True once stream() has been called.
  bool streaming = false;

  // Starts a streamed body; see BodyWriter.
  BodyWriter stream();

  // Replaces a header of the same name (case-insensitive) or adds it.
  void setHeader(std::string_view name, std::string_view value);
  std::optional<std::string_view> header(std::string_view name) const;
};

using Handler = std::function<void(Request&, Response&)>;

}  // namespace tarvo::http
