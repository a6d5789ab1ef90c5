// The request reader on bytes alone: its limits on what a body and its chunked
// framing may take, whatever the bytes' arrival, and the answer to what it
// refuses.
#include <gtest/gtest.h>

#include <string>

#include <boost/system/errc.hpp>

#include "router/request_reader.hpp"

namespace tarvo::router {
namespace {

namespace bhttp = boost::beast::http;

// A memory that counts what the reader took.
struct Memory final : BodyMemory {
  std::uint64_t held = 0;
  std::uint64_t limit = ~std::uint64_t{0};
  bool takeBody(std::uint64_t n) override {
    if (held + n > limit) return false;
    held += n;
    return true;
  }
};

struct Parsed {
  boost::system::error_code ec;
  std::string body;
  std::uint64_t reserved = 0;
  bool done = false;
};

// Feeds the bytes in pieces of `piece` (0: all at once), as reads would bring them.
Parsed parse(std::string_view wire, std::size_t piece = 0, bool charge = true,
             std::uint64_t* held = nullptr) {
  http::Request req;
  Parsed out;
  Memory memory;
  RequestReader p(req, memory, out.reserved);
  p.header_limit(8 * 1024);
  p.limit(600'000);
  p.chunkLimit(4 * 1024);
  p.charge(charge);
  std::string buffered;
  std::size_t at = 0;
  while (!p.is_done()) {
    if (at < wire.size()) {
      const std::size_t n = piece == 0 ? wire.size() - at : std::min(piece, wire.size() - at);
      buffered.append(wire.substr(at, n));
      at += n;
    }
    out.ec = {};
    const std::size_t used = p.feed(buffered.data(), buffered.size(), out.ec);
    buffered.erase(0, used);
    if (out.ec == bhttp::error::need_more && at < wire.size()) continue;
    if (out.ec) break;
    if (used == 0 && at == wire.size()) break;
  }
  out.done = p.is_done();
  out.body = req.body;
  if (held != nullptr) *held = memory.held;
  return out;
}

TEST(RequestReader, ChunkLinesAndTrailersAreLimitedHoweverTheBytesArrive) {
  const std::string head = "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string body;
    bool refused;
  } cases[] = {
      {"a short extension", "3;a=b\r\nabc\r\n0\r\n\r\n", false},
      {"an extension of 5,000 bytes", "3;e=" + std::string(5000, 'x') + "\r\nabc\r\n0\r\n\r\n",
       true},
      {"an extension of the last chunk", "0;e=" + std::string(5000, 'x') + "\r\n\r\n", true},
      {"zeros before the size", std::string(5000, '0') + "3\r\nabc\r\n0\r\n\r\n", true},
      {"a line just within", "3;e=" + std::string(4088, 'x') + "\r\nabc\r\n0\r\n\r\n", false},
      {"a trailer of 6,000 bytes", "3\r\nabc\r\n0\r\nX-T: " + std::string(6000, 'y') + "\r\n\r\n",
       true},
      {"trailers of 4 KiB together",
       "3\r\nabc\r\n0\r\nX-A: " + std::string(2100, 'y') + "\r\nX-B: " + std::string(2100, 'y') +
           "\r\n\r\n",
       true},
      {"a short trailer", "3\r\nabc\r\n0\r\nX-T: y\r\n\r\n", false},
  };
  for (const Case& c : cases) {
    // In one read as in small ones (the server refuses what waits unfinished
    // in its buffer beyond the limit on its own; here whole lines in one piece
    // matter).
    for (std::size_t piece : {std::size_t{0}, std::size_t{16 * 1024}}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      Parsed p = parse(head + c.body, piece);
      if (c.refused) {
        EXPECT_TRUE(p.ec == bhttp::error::bad_chunk_extension || p.ec == bhttp::error::bad_field)
            << p.ec.message();
      } else {
        EXPECT_FALSE(p.ec) << p.ec.message();
        EXPECT_TRUE(p.done);
        EXPECT_EQ(p.body, "abc");
      }
    }
  }
}

TEST(RequestReader, ABodyTakesFromTheBudgetAsItsBytesArrive) {
  const std::string head = "POST /x HTTP/1.1\r\nContent-Length: 100000\r\n\r\n";
  // The head alone takes nothing, whatever it announces.
  std::uint64_t held = 0;
  Parsed p = parse(head, 0, true, &held);
  EXPECT_EQ(held, 0u);
  EXPECT_FALSE(p.done);
  // Part of it: at most twice what arrived.
  p = parse(head + std::string(20000, 'a'), 0, true, &held);
  EXPECT_EQ(held, p.reserved);
  EXPECT_GE(held, 20000u);
  EXPECT_LE(held, 40000u);
  // All of it in small reads: never more than announced.
  p = parse(head + std::string(100000, 'a'), 1000, true, &held);
  EXPECT_TRUE(p.done);
  EXPECT_EQ(p.body.size(), 100000u);
  EXPECT_EQ(held, 100000u);
  // Chunked, nothing announced: doubling stops at the limit.
  std::string chunked = "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 5; ++i)
    chunked += "1d4c0\r\n" + std::string(120'000, 'c') + "\r\n";
  p = parse(chunked + "0\r\n\r\n", 16 * 1024, true, &held);
  EXPECT_TRUE(p.done) << p.ec.message();
  EXPECT_EQ(p.body.size(), 600'000u);
  EXPECT_EQ(held, 600'000u);
  // Not charged: held within the connection.
  p = parse("POST /x HTTP/1.1\r\nContent-Length: 4000\r\n\r\n" + std::string(4000, 'b'), 0, false,
            &held);
  EXPECT_TRUE(p.done);
  EXPECT_EQ(held, 0u);
  EXPECT_EQ(p.reserved, 0u);
}

TEST(RequestReader, RefusalsAnswerWithTheirStatusOrNotAtAll) {
  struct Case {
    boost::system::error_code ec;
    unsigned status;
  } cases[] = {
      {bhttp::error::header_limit, 431},
      {bhttp::error::buffer_overflow, 431},
      {bhttp::error::body_limit, 413},
      {boost::system::errc::make_error_code(boost::system::errc::not_enough_memory), 503},
      {bhttp::error::bad_target, 400},
      {bhttp::error::bad_version, 400},
      {bhttp::error::bad_field, 400},
      {bhttp::error::bad_chunk_extension, 400},
      {bhttp::error::bad_transfer_encoding, 400},
      // The client stopped half-way, or the connection failed: nothing to answer.
      {bhttp::error::end_of_stream, 0},
      {bhttp::error::partial_message, 0},
      {boost::system::errc::make_error_code(boost::system::errc::connection_reset), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ec.message());
    EXPECT_EQ(statusForParseError(c.ec), c.status);
  }
  // As the reader reports them.
  const std::string bigHead = "GET / HTTP/1.1\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n";
  EXPECT_EQ(statusForParseError(parse(bigHead).ec), 431u);
  EXPECT_EQ(statusForParseError(parse("GET / HTTP/7.1\r\n\r\n").ec), 400u);
  std::string chunked = "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  chunked += "a0000\r\n" + std::string(0xa0000, 'c') + "\r\n0\r\n\r\n";
  EXPECT_EQ(statusForParseError(parse(chunked).ec), 413u);
}

}  // namespace
}  // namespace tarvo::router
