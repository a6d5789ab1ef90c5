// The head of an answer and the refusals, as bytes: the status line, which of a
// handler's headers pass, the framing and Connection headers for each version,
// keep-alive choice and status.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "router/http_dates.hpp"
#include "router/response_head.hpp"

namespace tarvo::router {
namespace {

// The head with its Date value (checked on its own below) as "D".
std::string withoutDate(std::string head) {
  // The search includes the CRLF before the name, so it only matches a header line that starts
  // with "Date: ". A head without one comes back unchanged.
  const auto at = head.find("\r\nDate: ");
  if (at == std::string::npos) return head;
  // 8 is the length of "\r\nDate: ", so value indexes the first byte of the date itself.
  const auto value = at + 8;
  // Everything from the date to the next CRLF becomes "D". For example, "\r\nDate: Mon, 01 Jan ...
  // GMT\r\nContent-Length" turns into "\r\nDate: D\r\nContent-Length", so whole heads compare
  // equal whatever the clock says.
  return head.replace(value, head.find("\r\n", value) - value, "D");
}

// Version 11 stands for HTTP/1.1 and 10 for HTTP/1.0, as the expected status lines show. The rows
// pin down three rules. HTTP/1.1 adds "Connection: close" only when the connection is not kept,
// and HTTP/1.0 adds "Connection: keep-alive" only when it is kept. 204, 304 and 1xx heads carry no
// framing header whatever framing and length are passed. A status outside 100 to 999 is written as
// 500.
TEST(ResponseHead, StatusLineFramingAndConnectionByVersionAndStatus) {
  struct Case {
    const char* name;
    int status;
    unsigned version;
    bool keep;
    Framing framing;
    std::uint64_t length;
    const char* head;
  } cases[] = {
      {"1.1 kept, length", 200, 11, true, Framing::kLength, 5,
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 5\r\n\r\n"},
      {"1.1 closing", 404, 11, false, Framing::kLength, 0,
       "HTTP/1.1 404 Not Found\r\nDate: D\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"1.0 kept", 200, 10, true, Framing::kLength, 2,
       "HTTP/1.0 200 OK\r\nDate: D\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\n"},
      {"1.0 closing", 200, 10, false, Framing::kLength, 2,
       "HTTP/1.0 200 OK\r\nDate: D\r\nContent-Length: 2\r\n\r\n"},
      {"chunked", 200, 11, true, Framing::kChunked, 0,
       "HTTP/1.1 200 OK\r\nDate: D\r\nTransfer-Encoding: chunked\r\n\r\n"},
      {"until close", 200, 10, false, Framing::kUntilClose, 0,
       "HTTP/1.0 200 OK\r\nDate: D\r\n\r\n"},
      {"204 has no body", 204, 11, true, Framing::kLength, 5,
       "HTTP/1.1 204 No Content\r\nDate: D\r\n\r\n"},
      {"304 has no body", 304, 11, true, Framing::kChunked, 0,
       "HTTP/1.1 304 Not Modified\r\nDate: D\r\n\r\n"},
      {"1xx has no body", 101, 11, true, Framing::kLength, 5,
       "HTTP/1.1 101 Switching Protocols\r\nDate: D\r\n\r\n"},
      {"a status below 100 goes out as 500", 42, 11, true, Framing::kLength, 0,
       "HTTP/1.1 500 Internal Server Error\r\nDate: D\r\nContent-Length: 0\r\n\r\n"},
      {"a status above 999 goes out as 500", 1000, 11, true, Framing::kLength, 0,
       "HTTP/1.1 500 Internal Server Error\r\nDate: D\r\nContent-Length: 0\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Response res;
    res.status = c.status;
    // The "before|" prefix must survive, which shows that appendHead appends to out rather than
    // replacing it.
    std::string out = "before|";
    appendHead(out, res, c.version, c.keep, c.framing, c.length);
    EXPECT_EQ(withoutDate(out), std::string("before|") + c.head);
  }
}

// Each name is checked twice: once by passHeader on its own, and once with all of them on one
// response through appendHead. There, only the passing headers appear, in the handler's order and
// ahead of the server's Date and Content-Length. A header the server writes itself is refused in
// any letter case, and so is a value with CR, LF or NUL.
TEST(ResponseHead, OnlyHeadersThatCannotBreakTheHeadOrTakeTheServersPlacePass) {
  struct Case {
    const char* name;
    std::string value;
    bool passes;
  } cases[] = {
      {"Content-Type", "text/plain", true},
      {"X-Odd!#$%&'*+-.^_`|~1", "v", true},
      {"X-Empty", "", true},
      {"", "v", false},
      {"Bad Name", "v", false},
      {"X-Colon:", "v", false},
      {"X-Nl", "a\r\nSet-Cookie: x", false},
      {"X-Lf", "a\nb", false},
      {"X-Nul", std::string("a\0b", 3), false},
      {"content-length", "7", false},
      {"Transfer-Encoding", "chunked", false},
      {"CONNECTION", "keep-alive", false},
      {"Date", "then", false},
  };
  http::Response res;
  // The passing headers are added to want as the loop goes, so the expected head keeps the
  // handler's order.
  std::string want = "HTTP/1.1 200 OK\r\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(passHeader(c.name, c.value), c.passes);
    res.headers.emplace_back(c.name, c.value);
    if (c.passes) want += std::string(c.name) + ": " + c.value + "\r\n";
  }
  std::string out;
  appendHead(out, res, 11, true, Framing::kLength, 0);
  // Length 0 gives "Content-Length: 0", and a kept HTTP/1.1 connection gets no Connection header.
  EXPECT_EQ(withoutDate(out), want + "Date: D\r\nContent-Length: 0\r\n\r\n");
}

TEST(ResponseHead, RefusalsArePlainTextAndClose) {
  constexpr std::string_view kHardening =
      "X-Content-Type-Options: nosniff\r\nX-Frame-Options: DENY\r\n"
      "Referrer-Policy: no-referrer\r\n";
  // 35 is the length of "431 Request Header Fields Too Large", the body; in the same way, 15 below
  // is the length of "400 Bad Request".
  EXPECT_EQ(withoutDate(refusal(431)),
            "HTTP/1.1 431 Request Header Fields Too Large\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n" +
                std::string(kHardening) +
                "Date: D\r\nConnection: close\r\n"
                "Content-Length: 35\r\n\r\n431 Request Header Fields Too Large");
  EXPECT_EQ(withoutDate(refusal(400)),
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n" +
                std::string(kHardening) +
                "Date: D\r\nConnection: close\r\nContent-Length: 15\r\n\r\n400 Bad Request");
}

// currentDate is read between two calls to std::time, so its parsed second must fall between them.
// The round trip through httpDate checks that the text is in the exact form httpDate writes.
TEST(ResponseHead, TheDateIsNowInTheFormOfHttp) {
  const std::time_t before = std::time(nullptr);
  const std::string date = currentDate();
  const std::time_t after = std::time(nullptr);
  auto parsed = parseHttpDate(date);
  ASSERT_TRUE(parsed) << date;
  EXPECT_GE(*parsed, before);
  EXPECT_LE(*parsed, after);
  EXPECT_EQ(date, httpDate(*parsed));
  // The head carries it (the second may turn in between).
  http::Response res;
  std::string out;
  // The head's date is taken between first and then, so it must equal one of the two; it can
  // differ from first only if the second turns over in between.
  const std::string first = currentDate();
  appendHead(out, res, 11, true, Framing::kLength, 0);
  const std::string then = currentDate();
  EXPECT_TRUE(out.find("\r\nDate: " + first + "\r\n") != std::string::npos ||
              out.find("\r\nDate: " + then + "\r\n") != std::string::npos)
      << out;
}

}  // namespace
}  // namespace tarvo::router
