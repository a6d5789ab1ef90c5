// The request log line and its pieces.
#include <gtest/gtest.h>

#include "common/quote.hpp"
#include "router/request_log.hpp"

namespace tarvo::router {
namespace {

using std::chrono::nanoseconds;

// Each case traces one formatting rule. Below a microsecond the count stays whole nanoseconds. Up
// to a minute it uses the largest fitting unit, with trailing zeros of the fraction dropped (1'500
// gives 1.5µs, 12'000'001 gives 12.000001ms). From a minute on it shows hours, minutes and
// seconds, with the remainder cut (65'900'000'000 gives 1m5s). Zero is "0s", and a negative value
// keeps its sign.
TEST(RequestLog, DurationFormat) {
  struct Case {
    std::int64_t ns;
    const char* text;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1'000, "1µs"},
      {1'500, "1.5µs"},
      {1'234, "1.234µs"},
      {999'999, "999.999µs"},
      {1'000'000, "1ms"},
      {12'345'678, "12.345678ms"},
      {12'000'001, "12.000001ms"},
      {1'000'000'000, "1s"},
      {1'000'000'001, "1.000000001s"},
      {59'999'999'999, "59.999999999s"},
      {60'000'000'000, "1m0s"},
      {65'000'000'000, "1m5s"},
      {65'900'000'000, "1m5s"},  // above a minute: cut to whole seconds
      {3'723'000'000'000, "1h2m3s"},
      {3'600'000'000'000, "1h0m0s"},
      {-1'500, "-1.5µs"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(formatDuration(nanoseconds(c.ns)), c.text) << c.ns;
}

TEST(RequestLog, QuoteEscapes) {
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {
      {"/plain/path?q=1", R"("/plain/path?q=1")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"/caf\xc3\xa9/\xe6\x97\xa5", "\"/caf\xc3\xa9/\xe6\x97\xa5\""},  // printable: kept
      {"\xff\xc3", R"("\xff\xc3")"},                                   // invalid UTF-8
      {"\xc0\xaf", R"("\xc0\xaf")"},                                   // overlong "/"
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},                           // surrogate
      {"\xc2\x85\xc2\xa0", R"("\u0085\u00a0")"},                       // C1 control, NBSP
      {"\xe2\x80\x8b\xe2\x80\xa8", R"("\u200b\u2028")"},               // format, separator
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},                         // private use
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},                    // emoji: printable
  };
  for (const Case& c : cases)
    EXPECT_EQ(quote(c.in), c.out);
}

// The fixed peer address shows when headers were rejected and the peer address is used instead.
http::Request withHeaders(http::Fields headers) {
  http::Request r;
  r.remoteAddr = "192.0.2.9";
  r.headers = std::move(headers);
  return r;
}

// The first entry of X-Forwarded-For wins, with spaces trimmed and the header name matched in any
// case. The list counts only when every entry is an address: a name or an empty trailing entry
// hands over to X-Real-IP. An address with a leading zero is not accepted either.
TEST(RequestLog, ClientAddress) {
  struct Case {
    http::Fields headers;
    const char* want;
  } cases[] = {
      {{}, "192.0.2.9"},
      {{{"X-Forwarded-For", "10.0.0.1"}}, "10.0.0.1"},
      {{{"x-forwarded-for", " 10.0.0.1 , 10.0.0.2,2001:db8::1 "}}, "10.0.0.1"},
      {{{"X-Forwarded-For", "10.0.0.1, proxy.local"}, {"X-Real-IP", "10.0.0.7"}}, "10.0.0.7"},
      {{{"X-Forwarded-For", "10.0.0.1,"}, {"X-Real-IP", "10.0.0.7"}}, "10.0.0.7"},
      {{{"X-Forwarded-For", "bogus"}, {"X-Real-IP", "not-an-ip"}}, "192.0.2.9"},
      {{{"X-Real-IP", "2001:db8::2"}}, "2001:db8::2"},
      {{{"X-Forwarded-For", ""}, {"X-Real-IP", "010.0.0.1"}}, "192.0.2.9"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(clientAddress(withHeaders(c.headers)), c.want);
}

// With time 0, the expected prefix can come from logTime(0). The quotes in the path check that the
// line quotes the target.
LogEntry sample() {
  LogEntry e;
  e.time = 0;
  e.status = 200;
  e.latency = nanoseconds(1'234'567);
  e.client = "127.0.0.1";
  e.method = "GET";
  e.path = "/api/v2/system/ping?x=\"y\"";
  return e;
}

// Columns are padded: status 3 wide, latency right-aligned in 13, client right-aligned in 15, and
// method left-aligned in 7.
TEST(RequestLog, LineWithoutColours) {
  LogEntry e = sample();
  std::string prefix = "[HTTP] " + logTime(0);
  EXPECT_EQ(formatLogLine(e, false), prefix +
                                         " | 200 |    1.234567ms |       127.0.0.1 | GET      "
                                         "\"/api/v2/system/ping?x=\\\"y\\\"\"\n");
  // "µs" is one column wide; errors follow the line, numbered from 01.
  e.latency = nanoseconds(1'500);
  e.status = 500;
  e.method = "OPTIONS";
  e.path = "/";
  e.errors = {"write: broken pipe", "second"};
  EXPECT_EQ(formatLogLine(e, false),
            prefix +
                " | 500 |         1.5µs |       127.0.0.1 | OPTIONS  \"/\"\n"
                "Error #01: write: broken pipe\nError #02: second\n");
}

// Status colours go by class: 2xx, then 1xx and 3xx together, then 4xx, then 5xx and below 100.
// Each known method has its own code, and an unknown one gets a plain reset.
TEST(RequestLog, LineWithColours) {
  LogEntry e = sample();
  e.path = "/";
  std::string prefix = "[HTTP] " + logTime(0);
  EXPECT_EQ(formatLogLine(e, true), prefix +
                                        " |\033[97;42m 200 \033[0m|    1.234567ms |       "
                                        "127.0.0.1 |\033[97;44m GET     \033[0m \"/\"\n");
  struct Case {
    int status;
    const char* method;
    const char* statusCode;
    const char* methodCode;
  } cases[] = {
      {101, "POST", "\033[90;47m", "\033[97;46m"},   {301, "PUT", "\033[90;47m", "\033[90;43m"},
      {404, "DELETE", "\033[90;43m", "\033[97;41m"}, {500, "PATCH", "\033[97;41m", "\033[97;42m"},
      {99, "HEAD", "\033[97;41m", "\033[97;45m"},    {200, "OPTIONS", "\033[97;42m", "\033[90;47m"},
      {200, "TRACE", "\033[97;42m", "\033[0m"},
  };
  for (const Case& c : cases) {
    e.status = c.status;
    e.method = c.method;
    std::string line = formatLogLine(e, true);
    // Matching " |" plus the code plus a space checks that the code sits right after the
    // separator, before the padded field.
    EXPECT_NE(line.find(std::string(" |") + c.statusCode + " "), std::string::npos) << line;
    EXPECT_NE(line.find(std::string(" |") + c.methodCode + " " + c.method), std::string::npos)
        << line;
  }
}

// Only the length and the separator positions are checked, so any current time passes.
TEST(RequestLog, LogTimeFormat) {
  std::string t = logTime(std::time(nullptr));
  ASSERT_EQ(t.size(), 21u) << t;
  EXPECT_EQ(t.substr(4, 1), "/");
  EXPECT_EQ(t.substr(10, 3), " - ");
}

}  // namespace
}  // namespace tarvo::router
