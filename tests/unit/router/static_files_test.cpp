// The front-end files through the real route table, against a temporary
// front-end directory: content types, conditional requests, ranges, and the
// ways a request might try to read outside the directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "config/paths.hpp"
#include "gateway_root.hpp"
#include "router/chain.hpp"
#include "router/setup.hpp"
#include "router/static_files.hpp"

namespace tarvo::router {
namespace {

namespace fs = std::filesystem;

// Every file created through write() gets this modification time, so the Last-Modified,
// If-Modified-Since and If-Range cases can compare against fixed values such as httpDate(kMtime -
// 1).
constexpr std::time_t kMtime = 1'700'000'000;  // Tue, 14 Nov 2023 22:13:20 GMT
// This is the body of the front-end page; fallback cases compare whole bodies against it, so any
// path that falls back must return exactly these bytes.
constexpr const char* kIndex = "<!doctype html><title>gw</title>";

// The fixture builds a small front-end tree in dist_ and a file named secret directly under root_.
// The escape tests look for that file's word in every body.
class StaticFiles : public test::GatewayRoot {
 protected:
  void SetUp() override {
    GatewayRoot::SetUp();
    root_ = root().string();
    dist_ = config::distDir();
    // A single create_directories call makes dist_, assets and assets/sub, so the writes below can
    // open their paths.
    fs::create_directories(dist_ + "/assets/sub");
    write(dist_ + "/index.html", kIndex);
    write(dist_ + "/favicon.svg", "<svg/>");
    write(dist_ + "/assets/app.js", "console.log(1)");
    write(dist_ + "/assets/digits.txt", "0123456789");
    write(dist_ + "/assets/sub/deep.css", "a{}");
    // The secret file is written under root_, not under dist_. No request in these tests may
    // return its contents.
    write(root_ + "/secret", "top secret");
  }
  // write stores the text, then sets both access and modification time to kMtime. Flags 0 mean a
  // symlink at path would be followed, and the utimensat result is not checked.
  static void write(const std::string& path, std::string_view text) {
    test::put(path, text);
    // times[0] is the access time and times[1] the modification time: both are kMtime seconds with
    // 0 nanoseconds.
    timespec times[2] = {{kMtime, 0}, {kMtime, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
  }

  // get builds a request with the given method and headers, parses the target into it, runs it
  // through the route chain and returns the response as produced.
  http::Response get(const std::string& target, http::Fields headers = {},
                     const char* method = "GET") {
    // The router is a function-local static, built on the first call and reused by every later
    // call in the process. Each test's differences therefore live only in the files on disk.
    static const Router router = setupRouter();
    http::Request req;
    req.method = method;
    req.target = target;
    req.headers = std::move(headers);
    // Every target must parse, including the traversal ones, so the 400 answers checked later come
    // from the route chain and not from parseTarget.
    EXPECT_TRUE(parseTarget(req)) << target;
    http::Response res;
    runRequest(router, req, res, ChainContext{});
    return res;
  }

  // The bytes the server would send as the body.
  static std::string body(const http::Response& res) {
    // A response without a file carries its bytes in body; a file response is described by pieces
    // instead.
    if (!res.file) return res.body;
    std::string out;
    // Each piece is literal text followed by length bytes read at offset. pread leaves the
    // descriptor's position alone. For example, bytes=0-1,-2 on digits.txt yields reads at offsets
    // 0 and 8, each 2 bytes long.
    for (const auto& piece : res.file->pieces) {
      out += piece.text;
      std::string part(piece.length, '\0');
      ssize_t n = ::pread(res.file->fd.get(), part.data(), part.size(), piece.offset);
      // A short read fails this check, but the zero-filled remainder of part is still appended.
      EXPECT_EQ(n, static_cast<ssize_t>(part.size()));
      out += part;
    }
    return out;
  }

  // root_ is the gateway root and dist_ is the served front-end directory; SetUp sets both.
  std::string root_, dist_;
};

// Content-Type is chosen by the last extension, matched case-insensitively (a.HTM, a.js.map).
// Names with no listed extension are judged by content: readable text with tabs and an escape byte
// gives text/plain, binary bytes give octet-stream, and an empty file gives text/plain.
TEST_F(StaticFiles, ContentTypeByExtensionElseSniffed) {
  struct Case {
    const char* name;
    std::string content;
    const char* type;
  } cases[] = {
      {"a.html", "x", "text/html; charset=utf-8"},
      {"a.HTM", "x", "text/html; charset=utf-8"},
      {"a.css", "x", "text/css; charset=utf-8"},
      {"a.js", "x", "text/javascript; charset=utf-8"},
      {"a.mjs", "x", "text/javascript; charset=utf-8"},
      {"a.json", "x", "application/json"},
      {"a.js.map", "x", "application/json"},
      {"a.svg", "x", "image/svg+xml"},
      {"a.png", "x", "image/png"},
      {"a.jpg", "x", "image/jpeg"},
      {"a.jpeg", "x", "image/jpeg"},
      {"a.gif", "x", "image/gif"},
      {"a.webp", "x", "image/webp"},
      {"a.ico", "x", "image/x-icon"},
      {"a.woff", "x", "font/woff"},
      {"a.woff2", "x", "font/woff2"},
      {"a.ttf", "x", "font/ttf"},
      {"a.wasm", "x", "application/wasm"},
      {"a.txt", "x", "text/plain; charset=utf-8"},
      {"a.xml", "x", "text/xml; charset=utf-8"},
      {"a.pdf", "x", "application/pdf"},
      {"LICENSE", "plain words\n\twith tabs\x1b[0m", "text/plain; charset=utf-8"},
      {"blob.bin",
       std::string("\x7f"
                   "ELF\x02\x01\x00",
                   7),
       "application/octet-stream"},
      {"empty.dat", "", "text/plain; charset=utf-8"},
  };
  // Every case writes into the same fixture tree, and the names are distinct, so no case
  // overwrites another's file.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(dist_ + "/assets/" + c.name, c.content);
    http::Response res = get(std::string("/assets/") + c.name);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.header("Content-Type"), c.type);
    // The body must equal the stored content exactly, including the zero-length case.
    EXPECT_EQ(body(res), c.content);
  }
}

// The root, client-side routes with a query, missing files under assets/ and a file path with a
// trailing slash all get index.html with status 200, along with its date and Accept-Ranges.
TEST_F(StaticFiles, FallbackAndFavicon) {
  for (const char* target : {"/", "/dashboard/network?tab=2", "/assets/missing.js",
                             "/assets/sub/missing/deeper.js", "/assets/app.js/"}) {
    SCOPED_TRACE(target);
    http::Response res = get(target);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(res.header("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
    EXPECT_EQ(res.header("Accept-Ranges"), "bytes");
    EXPECT_EQ(body(res), kIndex);
  }
  // The fallback does not check the method: a DELETE to this path still receives the page.
  EXPECT_EQ(body(get("/api/v2/system/login", {}, "DELETE")), kIndex);  // no 405

  // Top-level files other than index.html are served directly, each with its own type.
  http::Response fav = get("/favicon.svg");
  EXPECT_EQ(fav.header("Content-Type"), "image/svg+xml");
  EXPECT_EQ(body(fav), "<svg/>");
  EXPECT_EQ(body(get("/assets/sub/deep.css")), "a{}");
  // An encoded slash is decoded once and stays inside the directory.
  EXPECT_EQ(body(get("/assets/sub%2fdeep.css")), "a{}");
}

// An explicit index.html redirects to "./" and keeps the query, even under deep/, which does not
// exist. Directory paths inside assets/, with or without a trailing slash, get a plain-text 404
// instead of the page.
TEST_F(StaticFiles, SpecialAnswers) {
  struct Case {
    const char* target;
    int status;
    const char* body;
    const char* location;
  } cases[] = {
      {"/index.html", 301, "", "./"},
      {"/deep/index.html?q=1", 301, "", "./?q=1"},
      {"/assets/index.html", 301, "", "./"},
      {"/assets/", 404, "404 page not found\n", nullptr},
      {"/assets/sub", 404, "404 page not found\n", nullptr},
      {"/assets/sub/", 404, "404 page not found\n", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    http::Response res = get(c.target);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(body(res), c.body);
    // A nullptr location marks a case that has no Location to check.
    if (c.location != nullptr) {
      EXPECT_EQ(res.header("Location"), c.location);
    }
    if (c.status == 404) {
      EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8");
    }
  }

  // With index.html and favicon.svg gone, the fallback has nothing to serve, so the root and
  // unknown paths get the same 404 text.
  fs::remove(dist_ + "/index.html");
  fs::remove(dist_ + "/favicon.svg");
  for (const char* target : {"/", "/favicon.svg", "/assets/missing.js"}) {
    http::Response res = get(target);
    EXPECT_EQ(res.status, 404) << target;
    EXPECT_EQ(body(res), "404 page not found\n") << target;
  }
}

// Four links are created: an absolute and a relative one aimed at secret, one to the parent of
// assets, and one to a sibling inside assets.
TEST_F(StaticFiles, NothingOutsideTheDirectoryIsEverServed) {
  // Links that leave the tree, or leave assets/ for the rest of dist/.
  fs::create_symlink(root_ + "/secret", dist_ + "/assets/abs-link");
  fs::create_symlink("../../../../../../secret", dist_ + "/assets/rel-link");
  // up resolves to dist_ itself, so /assets/up/favicon.svg would reach a real file outside
  // assets/. The case below expects the fallback page instead.
  fs::create_symlink("..", dist_ + "/assets/up");
  fs::create_symlink("app.js", dist_ + "/assets/inside-link.js");

  // Climbing with literal dots, percent-encoded dots, encoded slashes or encoded backslashes gets
  // 400 "invalid URL path". Links that lead out of assets/, and an encoded leading slash, are
  // treated as missing files and get index.html.
  struct Case {
    const char* target;
    int status;
  } cases[] = {
      {"/assets/../../../../../../secret", 400},
      {"/assets/%2e%2e/%2e%2e/%2e%2e/%2e%2e/%2e%2e/%2e%2e/secret", 400},
      {"/assets/..%2f..%2f..%2f..%2f..%2f..%2fsecret", 400},
      {"/assets/sub/..%5c..%5csecret", 400},
      {"/../secret", 400},
      {"/assets/abs-link", 200},  // the fallback's index.html, not the file
      {"/assets/rel-link", 200},
      {"/assets/up/favicon.svg", 200},
      {"/assets/%2Fsecret", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    http::Response res = get(c.target);
    EXPECT_EQ(res.status, c.status);
    std::string b = body(res);
    // The secret file contains "top secret", so any leak would show this word in some body.
    EXPECT_EQ(b.find("secret"), std::string::npos) << b;
    if (c.status == 400) {
      EXPECT_EQ(b, "invalid URL path\n");
    }
    if (c.status == 200) {
      EXPECT_EQ(b, kIndex);
    }
  }
  // A link that stays inside assets/ is followed and serves its target.
  EXPECT_EQ(body(get("/assets/inside-link.js")), "console.log(1)");

  // When index.html itself is a link out of the tree, the root gets 404. The page obeys the same
  // containment rule as the assets.
  fs::remove(dist_ + "/index.html");
  fs::create_symlink(root_ + "/secret", dist_ + "/index.html");
  EXPECT_EQ(get("/").status, 404);
}

// at is the file's time; before and after are one second either side of it, formatted with
// httpDate.
TEST_F(StaticFiles, ConditionalRequests) {
  const std::string at = httpDate(kMtime), before = httpDate(kMtime - 1),
                    after = httpDate(kMtime + 1);
  // If-Modified-Since counts only for GET and HEAD, and an unparseable date is ignored.
  // If-Unmodified-Since earlier than the file gives 412. A tagged If-Match fails because no tags
  // are issued, while If-Match: * makes If-Unmodified-Since unused. If-None-Match: * gives 304 for
  // GET but 412 for POST.
  struct Case {
    http::Fields headers;
    int status;
    const char* method = "GET";
  } cases[] = {
      {{{"If-Modified-Since", at}}, 304},
      {{{"If-Modified-Since", after}}, 304},
      {{{"If-Modified-Since", before}}, 200},
      {{{"If-Modified-Since", "yesterday"}}, 200},
      {{{"If-Modified-Since", at}}, 304, "HEAD"},
      {{{"If-Modified-Since", at}}, 200, "POST"},  // only GET and HEAD
      {{{"If-Unmodified-Since", before}}, 412},
      {{{"If-Unmodified-Since", at}}, 200},
      {{{"If-Match", "\"abc\""}}, 412},
      {{{"If-Match", "*"}, {"If-Unmodified-Since", before}}, 200},
      {{{"If-None-Match", "*"}}, 304},
      {{{"If-None-Match", "*"}}, 412, "POST"},
      // No entity tags here: another tag never matches, and If-Modified-Since
      // is then not consulted.
      {{{"If-None-Match", "\"abc\""}, {"If-Modified-Since", at}}, 200},
  };
  for (const Case& c : cases) {
    // The trace shows only the first header and the method.
    SCOPED_TRACE(c.headers[0].first + ": " + c.headers[0].second + " " + c.method);
    http::Response res = get("/assets/app.js", c.headers, c.method);
    EXPECT_EQ(res.status, c.status);
    // Last-Modified is sent on 304 and 412 answers as well as on 200.
    EXPECT_EQ(res.header("Last-Modified"), at);
    // Every non-200 answer here has an empty body and no Content-Type.
    if (c.status != 200) {
      EXPECT_EQ(body(res), "");
      EXPECT_FALSE(res.header("Content-Type"));
    }
  }
}

TEST_F(StaticFiles, Ranges) {
  struct Case {
    http::Fields headers;
    int status;
    const char* body;
    // In "2-2 , 20-30" spaces are allowed and the unsatisfiable part is dropped, leaving one
    // range. If-Range with the exact file date keeps the range; an older date or any entity tag
    // gives 200 and the full file.
    const char* contentRange;
  } cases[] = {
      {{{"Range", "bytes=0-3"}}, 206, "0123", "bytes 0-3/10"},
      {{{"Range", "bytes=7-"}}, 206, "789", "bytes 7-9/10"},
      {{{"Range", "bytes=-3"}}, 206, "789", "bytes 7-9/10"},
      {{{"Range", "bytes=-30"}}, 206, "0123456789", "bytes 0-9/10"},
      {{{"Range", "bytes=5-100"}}, 206, "56789", "bytes 5-9/10"},
      {{{"Range", "bytes= 2-2 , 20-30"}}, 206, "2", "bytes 2-2/10"},
      {{{"Range", "bytes=10-"}}, 416, "invalid range: failed to overlap\n", "bytes */10"},
      {{{"Range", "bytes=-0"}}, 416, "invalid range: failed to overlap\n", "bytes */10"},
      {{{"Range", "bytes=3-1"}}, 416, "invalid range\n", nullptr},
      {{{"Range", "lines=1-2"}}, 416, "invalid range\n", nullptr},
      {{{"Range", "bytes=x-"}}, 416, "invalid range\n", nullptr},
      {{{"Range", "bytes=0-9,0-9"}}, 200, "0123456789", nullptr},  // more than the file
      // Positions past 64 bits count as the largest: an end is clamped, a start lies
      // beyond the file.
      {{{"Range", "bytes=7-9999999999999999999"}}, 206, "789", "bytes 7-9/10"},
      {{{"Range", "bytes=7-99999999999999999999"}}, 206, "789", "bytes 7-9/10"},
      {{{"Range", "bytes=7-" + std::string(400, '9')}}, 206, "789", "bytes 7-9/10"},
      {{{"Range", "bytes=-99999999999999999999"}}, 206, "0123456789", "bytes 0-9/10"},
      {{{"Range", "bytes=99999999999999999999-"}},
       416,
       "invalid range: failed to overlap\n",
       "bytes */10"},
      // Overlapping ranges, or more than 16, get the whole file.
      {{{"Range", "bytes=0-0,0-0"}}, 200, "0123456789", nullptr},
      {{{"Range", "bytes=0-3,2-4"}}, 200, "0123456789", nullptr},
      {{{"Range", "bytes=0-0,1-1,2-2,3-3,4-4,5-5,6-6,7-7,8-8,9-9,0-0,1-1,2-2,3-3,4-4,5-5,6-6"}},
       200,
       "0123456789",
       nullptr},
      {{{"Range", "bytes=1-2"}, {"If-Range", httpDate(kMtime)}}, 206, "12", "bytes 1-2/10"},
      {{{"Range", "bytes=1-2"}, {"If-Range", httpDate(kMtime - 60)}}, 200, "0123456789", nullptr},
      {{{"Range", "bytes=1-2"}, {"If-Range", "\"tag\""}}, 200, "0123456789", nullptr},
  };
  // Overlapping ranges, ranges totalling more than the file (0-9,0-9) and more than 16 ranges all
  // get the whole file with 200.
  for (const Case& c : cases) {
    // Only the first header's value is traced; the If-Range cases share the same Range value.
    SCOPED_TRACE(c.headers[0].second);
    http::Response res = get("/assets/digits.txt", c.headers);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(body(res), c.body);
    // Content-Range is optional: it must be present only when the case names one.
    auto cr = res.header("Content-Range");
    if (c.contentRange != nullptr)
      EXPECT_EQ(cr, c.contentRange);
    else
      EXPECT_FALSE(cr);
  }
}

// An empty file has no byte to satisfy a range, yet bytes=0- gets 200 and the empty body rather
// than 416.
TEST_F(StaticFiles, RangeOnAnEmptyFileGetsTheWholeFile) {
  write(dist_ + "/assets/empty.txt", "");
  http::Response res = get("/assets/empty.txt", {{"Range", "bytes=0-"}});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(body(res), "");
}

// bytes=0-1,-2 becomes two parts, 0-1 and 8-9. Each part has its own Content-Range and the file's
// type, is framed by the boundary from Content-Type, and the body is closed by the boundary
// followed by two dashes.
TEST_F(StaticFiles, SeveralRangesAreMultipart) {
  http::Response res = get("/assets/digits.txt", {{"Range", "bytes=0-1,-2"}});
  ASSERT_EQ(res.status, 206);
  std::string type(res.header("Content-Type").value_or(""));
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_EQ(type.substr(0, prefix.size()), prefix);
  std::string b = type.substr(prefix.size());
  // The boundary's length is checked to be 60 characters; its characters vary per response.
  EXPECT_EQ(b.size(), 60u);
  EXPECT_EQ(body(res), "--" + b +
                           "\r\nContent-Range: bytes 0-1/10\r\n"
                           "Content-Type: text/plain; charset=utf-8\r\n\r\n01\r\n--" +
                           b +
                           "\r\nContent-Range: bytes 8-9/10\r\n"
                           "Content-Type: text/plain; charset=utf-8\r\n\r\n89\r\n--" +
                           b + "--\r\n");
  // file->size() counts the literal text and the file bytes of all pieces, so it matches what
  // body() assembles.
  EXPECT_EQ(res.file->size(), body(res).size());
  // Touching ranges are not overlapping ones.
  EXPECT_EQ(get("/assets/digits.txt", {{"Range", "bytes=0-1,2-3"}}).status, 206);
  // Three touching single-byte ranges still form a multipart answer rather than the whole file.
  EXPECT_EQ(get("/assets/digits.txt", {{"Range", "bytes=0-0,1-1,2-2"}}).status, 206);
  // The boundary is not predictable.
  http::Response again = get("/assets/digits.txt", {{"Range", "bytes=0-1,-2"}});
  // Two identical requests get different Content-Type values, and so different boundaries.
  EXPECT_NE(again.header("Content-Type"), res.header("Content-Type"));
}

// Accept-Encoding is matched case-insensitively, and x-gzip counts as gzip. br wins when both
// codings are acceptable, a q of zero (even 0.000) excludes a coding, * stands for codings not
// named, and unknown ones are ignored. Vary and the original Content-Type are always sent.
TEST_F(StaticFiles, CompressedCopyWhenTheClientTakesIt) {
  write(dist_ + "/assets/app.js.gz", "GZ");
  write(dist_ + "/assets/app.js.br", "BR");
  struct Case {
    const char* accept;
    const char* body;
    const char* coding;  // nullptr: sent as it is
  } cases[] = {
      {nullptr, "console.log(1)", nullptr},
      {"", "console.log(1)", nullptr},
      {"identity", "console.log(1)", nullptr},
      {"gzip", "GZ", "gzip"},
      {"GZIP", "GZ", "gzip"},
      {"x-gzip", "GZ", "gzip"},
      {"gzip, deflate, br, zstd", "BR", "br"},
      {"br;q=0, gzip", "GZ", "gzip"},
      {"br ; q=0.000 , gzip;q=0.001", "GZ", "gzip"},
      {"gzip;q=0", "console.log(1)", nullptr},
      {"deflate", "console.log(1)", nullptr},
      {"*", "BR", "br"},
      {"*;q=0", "console.log(1)", nullptr},
      {"br;q=0, *", "GZ", "gzip"},
      {"gzip;q=0, *;q=1", "BR", "br"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.accept ? c.accept : "(no Accept-Encoding)");
    http::Fields h;
    // A nullptr leaves the header out entirely, while "" sends it empty; both get the plain file.
    if (c.accept) h.emplace_back("Accept-Encoding", c.accept);
    http::Response res = get("/assets/app.js", h);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(body(res), c.body);
    EXPECT_EQ(res.header("Content-Type"), "text/javascript; charset=utf-8");
    EXPECT_EQ(res.header("Vary"), "Accept-Encoding");
    EXPECT_EQ(res.header("Last-Modified"), httpDate(kMtime));
    if (c.coding)
      EXPECT_EQ(res.header("Content-Encoding"), c.coding);
    else
      EXPECT_FALSE(res.header("Content-Encoding"));
  }

  // HEAD announces what GET would send; ranges and conditional answers address the file.
  http::Response head = get("/assets/app.js", {{"Accept-Encoding", "gzip"}}, "HEAD");
  EXPECT_EQ(head.header("Content-Encoding"), "gzip");
  // HEAD describes the gzip copy: its size is 2, the length of "GZ".
  EXPECT_EQ(head.file->size(), 2u);
  http::Response part =
      get("/assets/app.js", {{"Accept-Encoding", "gzip"}, {"Range", "bytes=0-6"}});
  // With a Range the plain file is used: bytes 0-6 of the 14-byte console.log(1) are "console",
  // with no Content-Encoding.
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(body(part), "console");
  EXPECT_EQ(part.header("Content-Range"), "bytes 0-6/14");
  EXPECT_FALSE(part.header("Content-Encoding"));
  http::Response same =
      get("/assets/app.js", {{"Accept-Encoding", "gzip"}, {"If-Modified-Since", httpDate(kMtime)}});
  // A 304 for a request that could take the gzip copy still carries Vary and the assets'
  // Cache-Control.
  EXPECT_EQ(same.status, 304);
  EXPECT_EQ(body(same), "");
  EXPECT_EQ(same.header("Vary"), "Accept-Encoding");
  EXPECT_EQ(same.header("Cache-Control"), "public, max-age=31536000, immutable");

  // The page itself, through the fallback too.
  write(dist_ + "/index.html.gz", "IGZ");
  // index.html.gz is used for the root, for client routes and for missing assets alike.
  for (const char* target : {"/", "/network", "/assets/missing.js"}) {
    http::Response res = get(target, {{"Accept-Encoding", "gzip"}});
    EXPECT_EQ(body(res), "IGZ") << target;
    EXPECT_EQ(res.header("Content-Type"), "text/html; charset=utf-8") << target;
  }
}

TEST_F(StaticFiles, CompressedCopyOnlyWhileItIsCurrentAndInside) {
  // Older than the file (the file was changed after the build): not used.
  test::put(dist_ + "/assets/app.js.gz", "OLD");
  // test::put leaves the time unset, so this stamps the gz copy one second older than app.js. A
  // copy older than its file is not used.
  timespec older[2] = {{kMtime - 1, 0}, {kMtime - 1, 0}};
  ::utimensat(AT_FDCWD, (dist_ + "/assets/app.js.gz").c_str(), older, 0);
  EXPECT_EQ(body(get("/assets/app.js", {{"Accept-Encoding", "gzip"}})), "console.log(1)");
  // A directory, or a link out of the tree, in the copy's place: not used either.
  fs::create_directory(dist_ + "/assets/sub/deep.css.br");
  fs::create_symlink(root_ + "/secret", dist_ + "/assets/sub/deep.css.gz");
  // Neither the br directory nor the gz link counts as a copy, so the plain bytes go out without
  // Content-Encoding.
  http::Response res = get("/assets/sub/deep.css", {{"Accept-Encoding", "br, gzip"}});
  EXPECT_EQ(body(res), "a{}");
  EXPECT_FALSE(res.header("Content-Encoding"));
}

// Files served from assets/ get the long immutable rule. The page, including the page served for a
// missing file under assets/, and top-level files get no-cache, so the rule follows the file sent,
// not the path. 404 and 301 answers have no Cache-Control.
TEST_F(StaticFiles, CachingRuleByKind) {
  struct Case {
    const char* target;
    int status;
    const char* cache;  // nullptr: none
  } cases[] = {
      {"/assets/app.js", 200, "public, max-age=31536000, immutable"},
      {"/assets/sub/deep.css", 200, "public, max-age=31536000, immutable"},
      {"/", 200, "no-cache"},
      {"/overview", 200, "no-cache"},
      {"/favicon.svg", 200, "no-cache"},
      {"/assets/missing-abc123.js", 200, "no-cache"},  // the fallback's index.html
      {"/assets/", 404, nullptr},
      {"/index.html", 301, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    http::Response res = get(c.target);
    EXPECT_EQ(res.status, c.status);
    if (c.cache)
      EXPECT_EQ(res.header("Cache-Control"), c.cache);
    else
      EXPECT_FALSE(res.header("Cache-Control"));
  }
}

TEST(HttpDate, FormatsAndParsesTheThreeForms) {
  // httpDate writes the form with a weekday abbreviation, a two-digit day and GMT.
  EXPECT_EQ(httpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  for (const char* s : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                        "Sun Nov  6 08:49:37 1994"})
    EXPECT_EQ(parseHttpDate(s), std::optional<std::time_t>(784111777)) << s;
  // parseHttpDate also accepts the long weekday form with a two-digit year and the asctime form
  // with a space-padded day. It rejects empty input, a missing GMT, trailing text and ISO 8601.
  for (const char* s : {"", "Sun, 06 Nov 1994 08:49:37", "Sun, 06 Nov 1994 08:49:37 GMT junk",
                        "1994-11-06T08:49:37Z"})
    EXPECT_FALSE(parseHttpDate(s)) << s;
}

}  // namespace
}  // namespace tarvo::router
