// The route table's matching and its trailing-slash redirects, on the real
// table: a match rebuilds the path from its pattern and parameters; a redirect
// differs by one trailing slash and leads to a route; the fallback is taken
// only when neither the path nor its slash-corrected form has a route.
#include <string>
#include <string_view>

#include "check.hpp"
#include "router/setup.hpp"

namespace {

using namespace tarvo;

const router::Router& table() {
  // Built once, on the first call, and shared by every later input and by the re-matches of
  // redirects and fallbacks below.
  static const router::Router r = router::setupRouter();
  return r;
}

// Returns the value of the first entry with this name; a missing name fails the check and gives an
// empty view.
std::string_view param(const http::Fields& params, std::string_view name) {
  for (const auto& [k, v] : params)
    if (k == name) return v;
  FUZZ_CHECK(false, "a parameter of the pattern is missing");
  return {};
}

// The path that the pattern gives with these parameters.
std::string rebuild(std::string_view pattern, const http::Fields& params) {
  std::string out;
  // Starts at 1 to skip the pattern's leading slash: "/a/:id" with id "7" yields segments "a" and
  // ":id", giving "/a/7".
  std::size_t start = 1;
  // The "<=" keeps a final empty segment, so a pattern ending in "/" rebuilds with its trailing
  // slash.
  while (start <= pattern.size()) {
    std::size_t end = pattern.find('/', start);
    if (end == std::string_view::npos) end = pattern.size();
    std::string_view seg = pattern.substr(start, end - start);
    if (!seg.empty() && seg[0] == '*') {
      // A rest-of-path parameter carries its own leading slash and ends the pattern, so no '/' is
      // added before it.
      std::string_view rest = param(params, seg.substr(1));
      FUZZ_CHECK(!rest.empty() && rest[0] == '/', "a rest-of-path parameter without its slash");
      return out + std::string(rest);
    }
    out += '/';
    if (!seg.empty() && seg[0] == ':') {
      std::string_view v = param(params, seg.substr(1));
      FUZZ_CHECK(!v.empty() && v.find('/') == std::string_view::npos,
                 "a segment parameter that is not one whole segment");
      out += v;
    } else {
      out += seg;
    }
    start = end + 1;
  }
  return out;
}

const char* const kMethods[] = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "CONNECT", "X"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks one of the eight methods: byte 10 gives 10 % 8 = 2, "POST".
  const std::string_view method = kMethods[data[0] % 8];
  const std::string_view path = fuzz::text(data + 1, size - 1);
  const router::Match m = table().match(method, path);
  switch (m.kind) {
    case router::Match::Kind::kRoute:
      FUZZ_CHECK(m.route != nullptr && m.route->method == method, "a route of another method");
      FUZZ_CHECK(rebuild(m.route->pattern, m.params) == path, "a match that is not the path");
      break;
    case router::Match::Kind::kRedirect: {
      FUZZ_CHECK(path != "/" && method != "CONNECT", "a redirect of / or CONNECT");
      // GET redirects with 301; every other method with 307.
      FUZZ_CHECK(m.status == (method == "GET" ? 301 : 307), "the redirect's status");
      const bool added = m.location.size() == path.size() + 1 && m.location.starts_with(path) &&
                         m.location.back() == '/';
      const bool removed = path.size() == m.location.size() + 1 && path.starts_with(m.location) &&
                           path.back() == '/';
      FUZZ_CHECK(added || removed, "a redirect that changes more than a trailing slash");
      FUZZ_CHECK(table().match(method, m.location).kind == router::Match::Kind::kRoute,
                 "a redirect that leads to no route");
      break;
    }
    case router::Match::Kind::kFallback:
      // Only paths that a redirect could apply to are checked, the same ones the redirect case
      // above allows.
      if (!path.empty() && path[0] == '/' && path != "/" && method != "CONNECT") {
        // Toggles the trailing slash: "/a/" becomes "/a" and "/a" becomes "/a/".
        std::string other(path);
        if (other.back() == '/')
          other.pop_back();
        else
          other.push_back('/');
        FUZZ_CHECK(table().match(method, other).kind != router::Match::Kind::kRoute,
                   "the fallback where a trailing slash would have matched");
      }
      break;
  }
  return 0;
}
