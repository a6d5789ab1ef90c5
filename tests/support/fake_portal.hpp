// A stand-in for the cloud portal: a small HTTP/1.1 server on 127.0.0.1 that
// records every request exactly as it arrives and answers from a script.
//
//   FakePortal portal;
//   portal.on("/api/v1/gateway/users/signin", {.status = 200, .body = R"({"message":"t"})"});
//   ... the code under test calls portal.origin() + "/api/v1/gateway/users/signin" ...
//   EXPECT_EQ(portal.requests().at(0).body, R"({"password":"pw","username":"u"})");
//
// Every answer closes its connection. A path without a script is answered 404.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvo::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct PortalRequest {
  std::string method;
  std::string target;  // as received, query included
  HeaderList headers;  // in arrival order, names as received
  std::string body;

  // The first value of the header (names compared without regard to case);
  // "" when absent.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
};

struct PortalReply {
  enum class Framing {
    kLength,    // Content-Length and the body
    kChunked,   // chunked transfer: `chunks` one after the other
    kCutShort,  // Content-Length promises 100 bytes more than `body`; then the connection closes
    kSilent,    // nothing at all until release() (or the portal's end), then the connection closes
  };
  int status = 200;
  std::string reason{};  // after the code in the status line; empty: the usual phrase
  HeaderList headers{};
  std::string body{};
  Framing framing = Framing::kLength;
  std::vector<std::string> chunks{};
  // kChunked: every chunk after the first waits until release() is called.
  bool holdAfterFirst = false;
};

class FakePortal {
 public:
  using Script = std::function<PortalReply(const PortalRequest&)>;

  FakePortal();  // listening on 127.0.0.1, on a free port
  ~FakePortal();
  FakePortal(const FakePortal&) = delete;
  FakePortal& operator=(const FakePortal&) = delete;

  std::uint16_t port() const;
  std::string origin() const;  // "http://127.0.0.1:<port>"

  // Answers requests for the path (the target without its query).
  void on(const std::string& path, PortalReply reply);
  void on(const std::string& path, Script script);
  // Answers requests for paths without a script of their own.
  void otherwise(Script script);

  // Every request received so far, in order.
  std::vector<PortalRequest> requests() const;
  // Waits until at least n requests have arrived (false when the limit passes).
  bool waitForRequests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Forgets the requests and every script.
  void reset();
  // Lets held chunks and silent answers go on.
  void release();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvo::test
