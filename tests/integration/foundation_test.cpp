// The service end to end: start and stop, routing, front-end files, request log, panic guard
// and misbehaving clients.
#include <gmock/gmock.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cstring>
#include <sstream>
#include <thread>

#include "common/command.hpp"
#include "common/fd.hpp"
#include "harness.hpp"
#include "stderr_capture.hpp"
#include "wait.hpp"

namespace itest {
namespace {

// Reads a file under kDistDir; `name` is appended as it stands, so it must begin with a slash, as
// in "/index.html".
std::string distFile(const std::string& name) {
  return readFile(std::string(kDistDir) + name);
}

// The request log lines on stdout that mention `needle`.
std::vector<std::string> logLines(const Gateway& gw, std::string_view needle) {
  // Rescans all captured stdout on each call, so lines from earlier tests count too; callers pass
  // needles that only their own requests produce, such as a query marker.
  std::vector<std::string> found;
  std::istringstream in(gw.stdoutText());
  for (std::string line; std::getline(in, line);) {
    if (line.find(needle) != std::string::npos) found.push_back(line);
  }
  return found;
}

// "[tag] YYYY/MM/DD - hh:mm:ss", '9' standing for a digit in the shape below.
bool isLogTime(std::string_view s) {
  constexpr std::string_view kShape = "] 9999/99/99 - 99:99:99";
  // kShape is 23 characters, so at least 25 are needed: the '[' plus one tag character in front of
  // the shape.
  if (!s.starts_with('[') || s.size() < kShape.size() + 2) return false;
  // Only the tail is matched against kShape, so the tag between '[' and ']' may be any text.
  s.remove_prefix(s.size() - kShape.size());
  for (size_t i = 0; i < kShape.size(); ++i) {
    // A '9' slot takes any digit and every other slot must be that exact character, so a one-digit
    // month fails because its '/' lands on a digit slot.
    if (kShape[i] == '9' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != kShape[i]) {
      return false;
    }
  }
  return true;
}

// A right-aligned duration: "1.5ms", "730ns", "12.0345µs", "2.5s", "1m5s", "1h2m3s".
bool isDuration(std::string_view s) {
  // Strips the left padding; for an all-space string find_first_not_of gives npos, which min
  // clamps to size, leaving it empty.
  s.remove_prefix(std::min(s.find_first_not_of(' '), s.size()));
  // All three units end in 's', so they are tried before the bare-seconds rule; "µs" is two bytes
  // in UTF-8 and remove_suffix drops both, so "12.0345µs" leaves "12.0345".
  for (std::string_view unit : {"ns", "µs", "ms"}) {
    if (s.ends_with(unit)) {
      s.remove_suffix(unit.size());
      return !s.empty() && s.find_first_not_of("0123456789.") == std::string_view::npos;
    }
  }
  // Seconds and longer need a leading digit, a final 's' and only digits, dots, 'h' and 'm'
  // between, so "1h2m3s" passes; the order of the units is not checked.
  return s.size() > 1 && s.ends_with('s') && std::isdigit(static_cast<unsigned char>(s[0])) &&
         s.substr(0, s.size() - 1).find_first_not_of("0123456789.hm") == std::string_view::npos;
}

// ---- one server for the routing and file tests ----

class FrontTest : public SharedGatewayTest {};

// No Authorization header is sent; the body is the status code as text.
TEST_F(FrontTest, PingAnswersPlainTwoHundredWithoutToken) {
  auto r = http("GET", "/api/v2/system/ping");
  ASSERT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.body, "200");
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
}

TEST_F(FrontTest, UnmatchedRequestsGetTheIndexPage) {
  const std::string index = distFile("/index.html");
  // An empty index would make every body comparison below weak, so the test stops if nothing was
  // read.
  ASSERT_FALSE(index.empty());
  struct Case {
    const char* method;
    const char* target;
  };
  // Each case falls through to the single-page index with 200: the root, a page route, an unknown
  // API path, a method the route does not take and a missing asset.
  for (auto [method, target] :
       {Case{"GET", "/"}, Case{"GET", "/settings/network"}, Case{"GET", "/api/v2/no/such/route"},
        Case{"DELETE", "/api/v2/system/login"},  // POST only: no 405
        Case{"PUT", "/api/v2/system/ping"}, Case{"GET", "/assets/gone.js"}}) {
    SCOPED_TRACE(std::string(method) + " " + target);
    auto r = http(method, target);
    EXPECT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.body, index);
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  }
}

TEST_F(FrontTest, IndexHtmlRedirectsToItsDirectory) {
  // Both the top-level and a nested index.html get a relative "./" Location, so the redirect stays
  // in the directory that was asked for.
  for (const char* target : {"/index.html", "/app/index.html"}) {
    auto r = http("GET", target);
    EXPECT_EQ(r.status, 301) << target << " " << r.error;
    EXPECT_EQ(r.header("Location"), "./") << target;
  }
}

TEST_F(FrontTest, TrailingSlashRedirectsKeepTheQueryAndAreNotLogged) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* location;
  };
  // GET gets 301, while POST and PUT get 307, which keeps the method and body; the query string
  // survives the redirect.
  const Case cases[] = {
      {"GET", "/api/v2/system/ping/", 301, "/api/v2/system/ping"},
      {"GET", "/api/v2/system/ping/?a=1&b=2", 301, "/api/v2/system/ping?a=1&b=2"},
      {"POST", "/api/v2/system/login/", 307, "/api/v2/system/login"},
      {"PUT", "/api/v2/services/amqp/config/", 307, "/api/v2/services/amqp/config"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto r = http(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << r.error;
    EXPECT_EQ(r.header("Location"), c.location);
  }
  // Lines are written in answer order: once the marker is logged, a logged redirect would be too.
  ASSERT_EQ(http("GET", "/api/v2/system/ping?marker=after-redirects").status, 200);
  ASSERT_TRUE(gw().waitStdout("marker=after-redirects"));
  // Each needle matches only a slash-terminated target, since the paths the redirects lead to have
  // no trailing slash.
  EXPECT_TRUE(logLines(gw(), "ping/").empty()) << gw().stdoutText();
  EXPECT_TRUE(logLines(gw(), "login/").empty()) << gw().stdoutText();
  EXPECT_TRUE(logLines(gw(), "config/").empty()) << gw().stdoutText();
}

TEST_F(FrontTest, AssetsFollowTheFileRules) {
  const std::string css = distFile("/assets/app.css");
  auto r = http("GET", "/assets/app.css");
  ASSERT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.body, css);
  EXPECT_TRUE(r.header("Content-Type").starts_with("text/css")) << r.header("Content-Type");
  EXPECT_TRUE(http("GET", "/assets/app.js").header("Content-Type").find("javascript") !=
              std::string::npos);
  const std::string modified = r.header("Last-Modified");
  ASSERT_FALSE(modified.empty());

  // The range is inclusive at both ends, so bytes 2 to 9 are 8 bytes, hence substr(2, 8).
  auto part = http("GET", "/assets/app.css", {{"Range", "bytes=2-9"}});
  EXPECT_EQ(part.status, 206) << part.error;
  EXPECT_EQ(part.body, css.substr(2, 8));
  // The total after the slash is the full file size, not the length of the part.
  EXPECT_EQ(part.header("Content-Range"), "bytes 2-9/" + std::to_string(css.size()));

  // Sending back the server's own Last-Modified must give 304 with no body.
  auto same = http("GET", "/assets/app.css", {{"If-Modified-Since", modified}});
  EXPECT_EQ(same.status, 304) << same.error;
  EXPECT_TRUE(same.body.empty());

  auto head = http("HEAD", "/assets/app.css");
  EXPECT_EQ(head.status, 200) << head.error;
  EXPECT_TRUE(head.body.empty());
  // HEAD reports the length a GET body would have without sending it.
  EXPECT_EQ(head.header("Content-Length"), std::to_string(css.size()));
}

// Runs a compressor or decompressor of Debian's (gzip, brotli) on files; "" on failure.
std::string coder(std::vector<std::string> argv) {
  // Only stdout is captured; a launch failure is recorded as a non-fatal test failure and turns
  // into "".
  auto out = tarvo::cmd::run(std::move(argv), {.capture = tarvo::cmd::Capture::kStdout});
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().message());
  return out ? *out : "";
}

// What a client decodes from an answer with Content-Encoding `coding`.
std::string decoded(const std::string& body, const std::string& coding) {
  const std::string packed = "/tmp/answer.packed";
  writeFile(packed, body);
  // "-dc" writes the decoded bytes to stdout; "br" maps to brotli and any other coding to gzip.
  return coder({coding == "br" ? "brotli" : "gzip", "-dc", packed});
}

TEST_F(FrontTest, CompressedCopiesGoToClientsThatTakeThemAndHashedFilesAreKept) {
  // A built page's files with the copies the build writes next to them (same mtime).
  std::string js;
  // 2000 near-identical lines compress very well, which the size check against a quarter of the
  // source relies on.
  for (int i = 0; i < 2000; ++i)
    js += "export const field" + std::to_string(i) + " = 'value of field " + std::to_string(i) +
          "';\n";
  const std::string dir = std::string(kDistDir);
  // The file lives under /assets, which is expected to get year-long immutable caching.
  const std::string file = dir + "/assets/page-Zq81xQ3r.js";
  writeFile(file, js);
  const std::string index = distFile("/index.html");
  for (const std::string& f : {file, dir + "/index.html"}) {
    // -k keeps the original, -n leaves name and timestamp out of the gzip header, and -f
    // overwrites copies left by an earlier run.
    coder({"gzip", "-9", "-n", "-k", "-f", f});
    coder({"brotli", "-q", "11", "-k", "-f", f});
    // coder also runs touch, since it just runs a command; -r copies each source's modification
    // time onto both of its copies.
    coder({"touch", "-r", f, f + ".gz", f + ".br"});
  }
  // The destructor runs even when an ASSERT returns early; index.html itself stays, only its two
  // copies and the generated script are removed.
  struct Cleanup {
    std::string dir, file;
    ~Cleanup() {
      for (const char* suffix : {".gz", ".br"}) {
        std::filesystem::remove(file + suffix);
        std::filesystem::remove(dir + "/index.html" + suffix);
      }
      std::filesystem::remove(file);
    }
  } cleanup{dir, file};

  // No deflate copy exists, so the server must skip the first listed coding and choose the
  // requested one after it.
  for (const char* coding : {"gzip", "br"}) {
    SCOPED_TRACE(coding);
    auto r = http("GET", "/assets/page-Zq81xQ3r.js",
                  {{"Accept-Encoding", std::string("deflate, ") + coding}});
    ASSERT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.header("Content-Encoding"), coding);
    EXPECT_EQ(r.header("Vary"), "Accept-Encoding");
    EXPECT_EQ(r.header("Cache-Control"), "public, max-age=31536000, immutable");
    EXPECT_TRUE(r.header("Content-Type").starts_with("text/javascript"))
        << r.header("Content-Type");
    // A body under a quarter of the source shows that the precompressed copy went out rather than
    // the plain file.
    EXPECT_LT(r.body.size(), js.size() / 4);
    EXPECT_EQ(decoded(r.body, coding), js);

    // HEAD's Content-Length is the compressed length, equal to the GET body's size.
    auto head = http("HEAD", "/assets/page-Zq81xQ3r.js", {{"Accept-Encoding", coding}});
    EXPECT_EQ(head.status, 200) << head.error;
    EXPECT_EQ(head.header("Content-Encoding"), coding);
    EXPECT_EQ(head.header("Content-Length"), std::to_string(r.body.size()));
    EXPECT_TRUE(head.body.empty());

    // /network has no file, so it falls back to the index, whose compressed copy is sent with
    // no-cache instead of the assets' caching.
    auto page = http("GET", "/network", {{"Accept-Encoding", coding}});
    EXPECT_EQ(page.header("Content-Encoding"), coding);
    EXPECT_EQ(page.header("Cache-Control"), "no-cache");
    EXPECT_EQ(decoded(page.body, coding), index);
  }

  // Without the coding, or asking for a range, the file as it is; ranges count its bytes.
  auto plain = http("GET", "/assets/page-Zq81xQ3r.js", {{"Accept-Encoding", "gzip;q=0, identity"}});
  EXPECT_EQ(plain.body, js);
  EXPECT_FALSE(plain.hasHeader("Content-Encoding"));
  // Both codings are accepted, yet a Range request gets uncompressed bytes: 7 to 18 inclusive is
  // 12 bytes, out of a total of js.size().
  auto part = http("GET", "/assets/page-Zq81xQ3r.js",
                   {{"Accept-Encoding", "gzip, br"}, {"Range", "bytes=7-18"}});
  EXPECT_EQ(part.status, 206) << part.error;
  EXPECT_EQ(part.body, js.substr(7, 12));
  EXPECT_EQ(part.header("Content-Range"), "bytes 7-18/" + std::to_string(js.size()));
  EXPECT_FALSE(part.hasHeader("Content-Encoding"));

  // The page is asked for again each time and answered 304 while it has not changed.
  auto first = http("GET", "/", {{"Accept-Encoding", "gzip"}});
  auto again =
      http("GET", "/",
           {{"Accept-Encoding", "gzip"}, {"If-Modified-Since", first.header("Last-Modified")}});
  // The 304 still carries no-cache and Vary, so caches keep revalidating and keep one entry per
  // encoding.
  EXPECT_EQ(again.status, 304) << again.error;
  EXPECT_TRUE(again.body.empty());
  EXPECT_EQ(again.header("Cache-Control"), "no-cache");
  EXPECT_EQ(again.header("Vary"), "Accept-Encoding");
}

TEST_F(FrontTest, AssetDirectoryIsNotListed) {
  // A directory gets 404 rather than the index fallback, and the body must not name the files in
  // it.
  auto r = http("GET", "/assets/");
  EXPECT_EQ(r.status, 404) << r.error;
  EXPECT_EQ(r.body.find("app.js"), std::string::npos);
}

TEST_F(FrontTest, FaviconIsServed) {
  auto r = http("GET", "/favicon.svg");
  ASSERT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.body, distFile("/favicon.svg"));
  EXPECT_TRUE(r.header("Content-Type").starts_with("image/svg+xml")) << r.header("Content-Type");
}

TEST_F(FrontTest, TraversalNeverLeavesTheFrontEndDirectory) {
  // A file right next to dist, and the host-style password file, must never come back.
  writeFile("/var/www/tarvo-gateway/secret.txt", "outside-dist-secret\n");
  // Covers plain "..", percent-encoded dots and slashes in both letter cases, quadruple dots,
  // backslashes and a climb through an existing file.
  const char* targets[] = {
      "/../etc/passwd",
      "/../../../../etc/passwd",
      "/assets/../../secret.txt",
      "/assets/../../../../etc/passwd",
      "/assets/%2e%2e/%2e%2e/secret.txt",
      "/assets/%2E%2E/%2E%2E/%2E%2E/%2E%2E/etc/passwd",
      "/assets/..%2f..%2fsecret.txt",
      "/assets/%2e%2e%2f%2e%2e%2f%2e%2e%2f%2e%2e%2fetc%2fpasswd",
      "/assets/....//....//secret.txt",
      "/favicon.svg/../../secret.txt",
      "/%2e%2e/secret.txt",
      "/assets/..\\..\\secret.txt",
  };
  for (const char* target : targets) {
    SCOPED_TRACE(target);
    for (const char* method : {"GET", "HEAD"}) {
      // rawExchange sends the target bytes unchanged, so no client library can normalise the ".."
      // segments before they reach the server.
      auto raw = rawExchange(std::string(method) + " " + target +
                             " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
      EXPECT_EQ(raw.find("outside-dist-secret"), std::string::npos) << raw;
      EXPECT_EQ(raw.find("root:"), std::string::npos) << raw;
      // HEAD answers have no body, so the parser is told not to wait for one.
      auto r = parseResponse(raw, std::string_view(method) == "HEAD");
      // Any status counts here; 0 means no response could be parsed at all.
      EXPECT_NE(r.status, 0) << method << ": no answer";
    }
  }
}

TEST_F(FrontTest, ProtectedRoutesWithoutTokenAnswerTokenRequired) {
  struct Case {
    const char* method;
    const char* target;
    Headers headers;
  };
  // Each case lacks a usable token: no header at all, the Basic scheme, or "Bearer" with nothing
  // after it.
  const Case cases[] = {
      {"GET", "/api/v2/services/amqp/config", {}},
      {"POST", "/api/v2/services/amqp/restart", {}},
      {"PUT", "/api/v2/system/admin/password", {}},
      {"DELETE", "/api/v2/tarvo/gateways", {}},
      {"GET", "/api/v2/services/opcua/1/logs", {{"Authorization", "Basic YWRtaW46eA=="}}},
      {"GET", "/api/v2/system/storage", {{"Authorization", "Bearer"}}},
  };
  // Clears the recorded external commands, so the checks at the end see only what these requests
  // started.
  gw().clearCalls();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto r = http(c.method, c.target, c.headers);
    EXPECT_EQ(r.status, 401) << r.error;
    EXPECT_EQ(r.body, R"({"error":"token required"})");
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  }
  // The restart handler never ran.
  EXPECT_TRUE(gw().calls("sudo").empty());
  EXPECT_TRUE(gw().calls("systemctl").empty());
}

TEST_F(FrontTest, RequestLogLineFormat) {
  struct Case {
    std::string target;
    Headers headers;
    std::string client;
    std::string loggedPath;
    int status;
  };
  const Case cases[] = {
      {"/api/v2/system/ping?case=1", {}, "127.0.0.1", R"("/api/v2/system/ping?case=1")", 200},
      {"/api/v2/system/ping?case=2",
       {{"X-Forwarded-For", "203.0.113.7, 10.0.0.1"}},
       "203.0.113.7",
       R"("/api/v2/system/ping?case=2")",
       200},
      {"/api/v2/system/ping?case=3",
       {{"X-Forwarded-For", "not-an-address"}, {"X-Real-IP", "198.51.100.2"}},
       "198.51.100.2",
       R"("/api/v2/system/ping?case=3")",
       200},
      {"/assets/?case=4", {}, "127.0.0.1", R"("/assets/?case=4")", 404},
      {"/quote%22back%5Cslash%01?case=5",
       {},
       "127.0.0.1",
       R"("/quote\"back\\slash\x01?case=5")",
       200},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(http("GET", c.target, c.headers).status, c.status) << c.target;
  }
  // Each line is written once its answer has gone out, so wait for every one.
  for (const auto& c : cases)
    ASSERT_TRUE(gw().waitStdout(c.loggedPath)) << c.target;
  // ESC (\033) starts terminal colour codes; output going to a file must contain none.
  EXPECT_EQ(gw().stdoutText().find('\033'), std::string::npos) << "colours on a file";

  // "[tag] 2024/05/12 - 08:00:07 | 200 |     123.456µs |       127.0.0.1 | GET      "/path""
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto lines = logLines(gw(), c.loggedPath);
    ASSERT_EQ(lines.size(), 1u) << gw().stdoutText();
    std::vector<std::string> piece;
    // Splits on " | "; the last find gives npos, so substr takes the rest of the line and the loop
    // ends.
    for (size_t from = 0;;) {
      size_t at = lines[0].find(" | ", from);
      piece.push_back(lines[0].substr(from, at - from));
      if (at == std::string::npos) break;
      from = at + 3;
    }
    // Five fields: time, status, duration, client, and method with path.
    ASSERT_EQ(piece.size(), 5u) << lines[0];
    EXPECT_TRUE(isLogTime(piece[0])) << piece[0];
    EXPECT_EQ(piece[1], std::to_string(c.status));
    EXPECT_TRUE(isDuration(piece[2])) << piece[2];
    // 13 columns counted in characters, "µ" being one.
    size_t width = piece[2].size() - (piece[2].find("µ") == std::string::npos ? 0 : 1);
    EXPECT_EQ(width, 13u) << piece[2];
    EXPECT_EQ(piece[3], std::string(15 - c.client.size(), ' ') + c.client);
    // The method is padded with spaces to nine characters, followed by the quoted path.
    EXPECT_EQ(piece[4], "GET      " + c.loggedPath);
  }
}

// ---- panic guard ----

// Every kind of answer carries the headers of a page that holds a session
// token; API answers are never stored, the page's files keep their own caching.
class AnswerHeadersTest : public SignedInGatewayTest {};

TEST_F(AnswerHeadersTest, EveryAnswerRefusesSniffingFramingAndReferrers) {
  struct Case {
    const char* what;
    Response r;
    bool api;
    const char* cache;  // the page's files: their own Cache-Control
  };
  // Every response is fetched in order while the array is built, before any checks run.
  const Case cases[] = {
      {"ping", http("GET", "/api/v2/system/ping"), true, "no-store"},
      {"failed log-in", http("POST", "/api/v2/system/login", {}, credentials("wrong")), true,
       "no-store"},
      {"token required", http("GET", "/api/v2/system/storage"), true, "no-store"},
      {"handler answer", call("GET", "/api/v2/services/amqp/config"), true, "no-store"},
      {"streamed answer", call("GET", "/api/v2/test/stream?n=2&size=3"), true, "no-store"},
      {"index", http("GET", "/"), false, "no-cache"},
      {"asset", http("GET", "/assets/app.css"), false, "public, max-age=31536000, immutable"},
      {"redirect", http("GET", "/index.html"), false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NE(c.r.status, 0) << c.r.error;
    EXPECT_EQ(c.r.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(c.r.header("X-Frame-Options"), "DENY");
    EXPECT_EQ(c.r.header("Referrer-Policy"), "no-referrer");
    // API answers get the stricter policy with default-src 'none'; the page and its files only
    // forbid framing.
    EXPECT_EQ(c.r.header("Content-Security-Policy"),
              c.api ? "default-src 'none'; frame-ancestors 'none'" : "frame-ancestors 'none'");
    // The redirect's Cache-Control is not checked, marked by nullptr.
    if (c.cache != nullptr) {
      EXPECT_EQ(c.r.header("Cache-Control"), c.cache);
    }
    // Strict-Transport-Security is absent because these answers come over plain HTTP.
    EXPECT_FALSE(c.r.hasHeader("Strict-Transport-Security"));
    // Exactly one copy, so two layers adding the header would fail here even though header() sees
    // a value.
    EXPECT_EQ(c.r.headers.count("X-Frame-Options"), 1u);
  }
  // A request refused before it could be read.
  auto refused = parseResponse(
      rawExchange("GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(9000, 'a') + "\r\n\r\n"));
  EXPECT_EQ(refused.status, 431);
  EXPECT_EQ(refused.header("X-Frame-Options"), "DENY");
}

class PanicTest : public SharedGatewayTest {};

TEST_F(PanicTest, PanicAnswers500AndTheServerGoesOn) {
  const std::string secret = "Bearer not-a-real-token-0f9e8d";
  auto r = http("GET", "/api/v2/test/panic", {{"Authorization", secret}});
  // Without test hooks the panic route does not exist and falls back to the index, so the test is
  // skipped rather than failed.
  if (r.status == 200 && r.body == distFile("/index.html")) {
    GTEST_SKIP() << "built without -DTARVO_TEST_HOOKS=ON";
  }
  EXPECT_EQ(r.status, 500) << r.error;
  EXPECT_TRUE(r.body.empty()) << r.body;
  // Waits for the recovery tag on stderr before reading the whole report.
  ASSERT_TRUE(gw().waitStderr("[Recovery]")) << gw().stderrText();
  const std::string report = gw().stderrText();
  EXPECT_NE(report.find("panic recovered"), std::string::npos) << report;
  EXPECT_NE(report.find("GET /api/v2/test/panic"), std::string::npos) << report;
  // The Authorization value is masked as "*", and no part of the token may appear anywhere in the
  // report.
  EXPECT_NE(report.find("Authorization: *"), std::string::npos) << report;
  EXPECT_EQ(report.find("not-a-real-token"), std::string::npos) << report;

  // A ping after the panic shows the server still answers.
  EXPECT_EQ(http("GET", "/api/v2/system/ping").status, 200);
  // The line of a request is written after its answer: wait for it, not for a later one.
  ASSERT_TRUE(gw().waitStdout("\"/api/v2/test/panic\""));
  auto lines = logLines(gw(), "/api/v2/test/panic");
  ASSERT_EQ(lines.size(), 1u) << gw().stdoutText();
  // The panicked request is logged once with status 500.
  EXPECT_NE(lines[0].find("| 500 |"), std::string::npos) << lines[0];
}

// ---- start and stop ----

class LifecycleTest : public GatewayTest {};

TEST_F(LifecycleTest, StopSignalsExitWithStatusOne) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signal));
    // Each signal gets a freshly started gateway, since the one before it was stopped.
    ASSERT_TRUE(gw.start()) << gw.stderrText();
    ASSERT_EQ(http("GET", "/api/v2/system/ping").status, 200);
    auto began = std::chrono::steady_clock::now();
    // stop returns the raw wait status; both signals must end in a normal exit with code 1 within
    // five seconds, not death by the signal.
    int status = gw.stop(signal);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s) << "slow to stop";
  }
}

// Browsers heed the header only over HTTPS: it comes on the encrypted answers
// while plain HTTP redirects there, and on none while plain HTTP serves.
TEST_F(LifecycleTest, StrictTransportOnlyWhileHttpRedirects) {
  // Each setting gets its own start and stop of the gateway.
  for (const char* setting : {"TRUE", "false"}) {
    SCOPED_TRACE(setting);
    const bool redirects = std::string_view(setting) == "TRUE";
    ASSERT_TRUE(gw.start({.env = {{"HTTPS_REDIRECT", setting}}})) << gw.stderrText();
    for (const char* target : {"/", "/api/v2/system/ping"}) {
      SCOPED_TRACE(target);
      auto r = https("GET", target);
      EXPECT_EQ(r.status, 200) << r.error;
      // header() gives "" when the header is absent, so redirects=false expects none on HTTPS.
      EXPECT_EQ(r.header("Strict-Transport-Security"), redirects ? "max-age=31536000" : "");
      auto plain = http("GET", target);
      EXPECT_EQ(plain.status, redirects ? 301 : 200);
      EXPECT_EQ(plain.header("Strict-Transport-Security"), "");
    }
    gw.stop();
  }
}

TEST_F(LifecycleTest, SighupKeepsItsDefaultAction) {
  ASSERT_TRUE(gw.start()) << gw.stderrText();
  // Unlike SIGTERM and SIGINT, SIGHUP must kill the process by the signal itself rather than
  // through a handled exit.
  int status = gw.stop(SIGHUP);
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
  EXPECT_EQ(WTERMSIG(status), SIGHUP);
}

TEST_F(LifecycleTest, PortTakenIsLoggedAndEndsTheServiceWithStatusOne) {
  // Another program holds port 80.
  tarvo::Fd holder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Lets this bind succeed even while earlier connections on port 80 are in TIME_WAIT.
  int one = 1;  // earlier tests' connections may still be in TIME_WAIT
  ::setsockopt(holder.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(80);
  ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // listen makes the port actively held, not merely bound.
  ASSERT_EQ(::listen(holder.get(), 1), 0);

  // waitReady is off because the gateway is expected never to become ready.
  ASSERT_TRUE(gw.start({.waitReady = false}));
  // Polls for up to 15 s until the process exits on its own.
  ASSERT_TRUE(tarvo::test::waitFor([&] { return gw.exit_status().has_value(); }, 15s))
      << gw.stderrText();
  const int status = *gw.exit_status();
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  // All of stderr must match one formatted log line carrying the bind error.
  EXPECT_THAT(gw.stderrText(), ::testing::MatchesRegex(tarvo::test::logLineRegex(
                                   "listen tcp 0.0.0.0:80: bind: address already in use")));
}

TEST_F(LifecycleTest, RefusedDotenvLineIsLoggedAndTheServiceStarts) {
  // "=x" has an empty variable name, which setenv rejects with EINVAL; the next line still loads
  // and the service still starts.
  ASSERT_TRUE(gw.start({.dotenv = "=x\nTERM=dumb\n"})) << gw.stderrText();
  EXPECT_EQ(http("GET", "/api/v2/system/ping").status, 200);
  EXPECT_NE(gw.stderrText().find("loadEnv: setenv: invalid argument"), std::string::npos)
      << gw.stderrText();
}

TEST_F(LifecycleTest, WithoutDotenvNothingIsSaidAboutIt) {
  ASSERT_TRUE(gw.start()) << gw.stderrText();
  EXPECT_EQ(http("GET", "/api/v2/system/ping").status, 200);
  // With no dotenv file, nothing about loadEnv is logged at all.
  EXPECT_EQ(gw.stderrText().find("loadEnv"), std::string::npos) << gw.stderrText();
}

// ---- clients that misbehave ----

class RobustnessTest : public SharedGatewayTest {
 protected:
  static void SetUpTestSuite() {
    startShared();
    // Bigger than the loopback socket buffers, so that a reader that stops mid-way leaves
    // the server blocked in its write.
    writeFile(std::string(kDistDir) + "/assets/big.bin", std::string(16 << 20, 'b'));
  }

  static void expectServing() {
    auto r = http("GET", "/api/v2/system/ping");
    EXPECT_EQ(r.status, 200) << r.error;
  }

  // The length 17 is passed because the literal begins with a NUL byte, which would otherwise end
  // the string at once; at most 1 s is spent waiting.
  static void garbage() { rawExchange(std::string("\x00\xff\x16\x03 nonsense\r\n\r\n", 17), 1s); }
  static void oversizedHead() {
    RawSocket s;
    // A single 4 MiB header line, far over the limit; the answer is read for up to a second.
    s.send("GET / HTTP/1.1\r\nHost: x\r\nX-Filler: " + std::string(4 << 20, 'a') + "\r\n\r\n");
    s.readAll(1s);
  }
  static void halfRequest() {
    RawSocket s;
    // The request stops mid-header, and s goes out of scope straight after without sending the
    // rest.
    s.send("GET /api/v2/system/ping HTTP/1.1\r\nHo");
  }
  static void leavesMidAnswer() {
    RawSocket s;
    s.send("GET /assets/big.bin HTTP/1.1\r\nHost: x\r\n\r\n");
    // Reads at most 4096 bytes within 2 s, then drops the connection while most of the 16 MiB is
    // still waiting to be written.
    s.readSome(2s, 4096);
    s.reset();
  }
};

TEST_F(RobustnessTest, EachKindOfBadClientLeavesTheServerServing) {
  struct Case {
    const char* name;
    void (*run)();
  };
  // Each kind runs once, followed by a ping that shows the server still answers.
  for (auto [name, run] :
       {Case{"garbage", garbage}, Case{"oversized head", oversizedHead},
        Case{"half request", halfRequest}, Case{"leaves mid-answer", leavesMidAnswer}}) {
    SCOPED_TRACE(name);
    run();
    expectServing();
  }
}

TEST_F(RobustnessTest, BurstOfBadClientsLeaksNoDescriptorsOrThreads) {
  // Ordinary traffic first, so descriptors and threads it opens are already part of the idle
  // baseline.
  for (int i = 0; i < 5; ++i)
    expectServing();
  // The result is not checked: after 10 s the baseline is taken anyway.
  tarvo::test::waitFor([] { return gw().serverConnections() == 0; }, 10s);
  const int idleFds = gw().fdCount();
  const int idleThreads = gw().threadCount();
  // Positive counts show the probes can read the process at all.
  ASSERT_GT(idleFds, 0);
  ASSERT_GT(idleThreads, 0);

  // 200 connections from four clients at once, each one misbehaving in turn.
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([t] {
      for (int i = 0; i < 50; ++i) {
        // (i + t) % 4 staggers the kinds, so the four threads each begin with a different one.
        switch ((i + t) % 4) {
          case 0:
            garbage();
            break;
          case 1:
            halfRequest();
            break;
          case 2:
            leavesMidAnswer();
            break;
          default: {
            // Case 3 opens a connection and closes it when s leaves the block.
            RawSocket s;  // connects and goes away without a word
          }
        }
      }
    });
  }
  for (auto& c : clients)
    c.join();
  expectServing();

  // The server lets go of each connection once it notices the client has gone.
  int fds = 0, threads = 0;
  tarvo::test::waitFor(
      [&] {
        fds = gw().fdCount();
        threads = gw().threadCount();
        // Allows two descriptors and two threads above idle; the wait's result is ignored, and the
        // checks below report the last counts read.
        return fds <= idleFds + 2 && threads <= idleThreads + 2;
      },
      10s);
  EXPECT_LE(fds, idleFds + 2) << "idle " << idleFds;
  EXPECT_LE(threads, idleThreads + 2) << "idle " << idleThreads;
}

}  // namespace
}  // namespace itest
