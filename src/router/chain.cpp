/*
 * Takes a request from its raw target to a finished answer in two halves. parseTarget fills the
 * path and query. runHead adds the standard answer headers, looks the path up in the router and
 * then writes a trailing-slash redirect, picks the fallback, or runs the route's checks, and
 * runHandler later runs the chosen handler. Both halves run through guarded, which passes any
 * exception to recover, so a throw becomes a report on ctx.reportFd plus either a 500 or a dropped
 * connection. runRequest chains the halves when the body is already read.
 */
#include "router/chain.hpp"

#include <execinfo.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <exception>

#include "common/envelope.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "router/answer_headers.hpp"
#include "router/request_log.hpp"

namespace tarvo::router {
namespace {

constexpr std::string_view kReset = "\033[0m";

// Gives the value of one hexadecimal digit in either letter case, or -1 so the caller can reject
// the escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes into out and copies every other byte as is, so "/a%20b" gives "/a b".
// Returns false on a '%' with fewer than two characters after it or on a non-hex digit, leaving
// out partly filled; a decoded byte may have any value, '/' included.
bool percentDecode(std::string_view in, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    if (i + 2 >= in.size()) return false;
    int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

// Escapes the five characters that matter in HTML text and in a double-quoted attribute, so the
// location cannot leave the href of the redirect link.
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The trailing-slash redirect, with the small HTML body browsers show for GET.
void redirect(const http::Request& req, http::Response& res, const Match& m) {
  // The location is escaped again for the header, while the query, still undecoded from the
  // target, is appended unchanged.
  std::string location = escapePath(m.location);
  if (!req.query.empty()) location += "?" + req.query;
  res.status = m.status;
  res.setHeader("Location", location);
  // Only GET and HEAD get the link body, and any status other than 301 is labelled a temporary
  // redirect.
  if (req.method == "GET" || req.method == "HEAD") {
    res.setHeader("Content-Type", "text/html; charset=utf-8");
    std::string_view text = m.status == 301 ? "Moved Permanently" : "Temporary Redirect";
    res.body = "<a href=\"" + htmlEscape(location) + "\">" + std::string(text) + "</a>.\n\n";
  }
}

// Collects up to 64 return addresses of the current thread with their symbol names, one per line;
// when the name array cannot be allocated, each frame is shown as "?".
std::string stackTrace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 1; i < n; ++i) {  // frame 0 is this function
    out += names != nullptr ? names[i] : "?";
    out += '\n';
  }
  std::free(names);
  return out;
}

// Reports a failure that escaped the chain and turns the answer into what the
// client gets instead.
Disposition recover(const http::Request& req, http::Response& res, const ChainContext& ctx,
                    const Error& failure) {
  const std::string& what = failure.message();
  std::string report = "\n\n\033[31m" + log::timestamp() + " ";
  // The request head goes into the report with its Authorization values and query secrets masked
  // (see requestHead).
  std::string head = requestHead(req, ctx.version);
  Disposition d = Disposition::kAnswer;
  if (failure.is(ErrorKind::kConnectionBroken)) {
    // Nobody is listening any more: nothing to answer, and the stack tells nothing.
    report += std::string(what) + "\n" + head + std::string(kReset) + "\n";
    res.errors.emplace_back(what);
    d = Disposition::kDrop;
  } else {
    report += "[Recovery] " + logTime(std::time(nullptr)) + " panic recovered:\n" + head + "\n" +
              std::string(what) + "\n" + stackTrace() + std::string(kReset) + "\n";
    if (res.streaming && res.sink && res.sink->started()) {
      // Part of the answer is on its way and cannot become a 500 any more: the
      // connection closes without the end of the body, so the client sees it cut.
      res.errors.emplace_back(what);
      d = Disposition::kDrop;
    } else {
      // Nothing has been sent yet, so the answer becomes a bare 500: every header and body the
      // handler set is dropped, and only the collected errors and the body sink are carried over.
      std::vector<std::string> errors = std::move(res.errors);
      std::shared_ptr<http::BodySink> sink = std::move(res.sink);
      res = http::Response{};
      res.status = 500;
      res.errors = std::move(errors);
      res.sink = std::move(sink);
    }
  }
  // The report is written whether the request is dropped or answered, and writeLog ignores a
  // failed write.
  writeLog(ctx.reportFd, report);
  return d;
}

}  // namespace

// "/a%20b?x=1" gives path "/a b", query "x=1" and hasQuery true, and "/a?" gives hasQuery true
// with an empty query. "*" is kept as the path and leaves the query fields untouched.
bool parseTarget(http::Request& req) {
  std::string_view t = req.target;
  if (t == "*") {
    req.path = "*";
    return true;
  }
  std::string absolute;
  if (!t.empty() && t[0] != '/') {
    // Absolute form, "http://host/path?query": the path starts after the authority.
    std::size_t scheme = t.find("://");
    if (scheme == std::string_view::npos || scheme == 0) return false;
    for (char c : t.substr(0, scheme))
      if (!ascii::isAlnum(c) && c != '+' && c != '-' && c != '.') return false;
    t.remove_prefix(scheme + 3);
    std::size_t end = t.find_first_of("/?");
    absolute = "/";
    if (end != std::string_view::npos)
      absolute = (t[end] == '?' ? "/" : "") + std::string(t.substr(end));
    t = absolute;
  }
  // An empty target is refused. The query is split off on the raw '?' before decoding, so an
  // encoded %3F stays in the path instead of starting a query.
  if (t.empty()) return false;
  std::size_t q = t.find('?');
  req.hasQuery = q != std::string_view::npos;
  req.query = req.hasQuery ? std::string(t.substr(q + 1)) : std::string();
  return percentDecode(t.substr(0, q), req.path);
}

namespace {

// A handler for the requests that match nothing when the table has no fallback.
void notFoundAnswer(http::Request&, http::Response& res) {
  http::replyText(res, 404, "404 page not found\n");
}

// Runs f and returns true when it finishes. When f throws, recover writes the report and rewrites
// res, d receives the disposition recover chose, and the result is false; throws not derived from
// std::exception are reported as "unknown failure".
template <class F>
bool guarded(const http::Request& req, http::Response& res, const ChainContext& ctx, Disposition& d,
             F&& f) {
  try {
    f();
    return true;
  } catch (const std::exception& e) {
    d = recover(req, res, ctx, failureOf(e));
  } catch (...) {
    d = recover(req, res, ctx, Error("unknown failure"));
  }
  return false;
}

}  // namespace

HeadOutcome runHead(const Router& router, http::Request& req, http::Response& res,
                    const ChainContext& ctx) {
  // Static, so the handler pointer handed out for unmatched requests stays valid after runHead
  // returns.
  static const http::Handler kNotFound = notFoundAnswer;
  HeadOutcome out;
  // The headers are set before the lookup, so the redirect and the checks' answers start from them
  // as well.
  addAnswerHeaders(req.path, res);
  Match m = router.match(req.method, req.path);
  if (m.kind == Match::Kind::kRedirect) {
    redirect(req, res, m);
    out.next = HeadOutcome::Next::kRedirect;
    return out;
  }
  // Any match that is neither a redirect nor a route goes to the router's fallback, or to the
  // built-in 404 when the router has none; no checks run for it.
  if (m.kind != Match::Kind::kRoute) {
    out.handler = router.fallback() ? &router.fallback() : &kNotFound;
    out.options = router.fallbackOptions();
    return out;
  }
  req.params = std::move(m.params);
  out.matched = true;
  // The pointer refers into the router's route table, so the router must outlive the outcome.
  out.handler = &m.route->handler;
  out.options = m.route->options;
  bool passed = true;
  // Checks run in order, and the first one that returns false stops the rest and leaves its answer
  // in res, while a throw inside a check goes to recover. Either way the outcome becomes
  // kAnswered, carrying recover's disposition in the throw case.
  bool ran = guarded(req, res, ctx, out.disposition, [&] {
    for (Check check : m.route->checks)
      if (!(passed = check(req, res))) return;
  });
  if (!ran || !passed) out.next = HeadOutcome::Next::kAnswered;
  return out;
}

Disposition runHandler(const http::Handler& handler, http::Request& req, http::Response& res,
                       const ChainContext& ctx) {
  Disposition d = Disposition::kAnswer;
  guarded(req, res, ctx, d, [&] { handler(req, res); });
  return d;
}

Disposition runRequest(const Router& router, http::Request& req, http::Response& res,
                       const ChainContext& ctx) {
  // A redirect ends without running any handler, a refusal or failure returns what runHead
  // decided, and only kHandler goes on to the handler.
  HeadOutcome head = runHead(router, req, res, ctx);
  switch (head.next) {
    case HeadOutcome::Next::kRedirect:
      return Disposition::kRedirect;
    case HeadOutcome::Next::kAnswered:
      return head.disposition;
    case HeadOutcome::Next::kHandler:
      break;
  }
  return runHandler(*head.handler, req, res, ctx);
}

std::string requestHead(const http::Request& req, unsigned version) {
  // Only the query part of the target is masked; the path is written as it arrived.
  std::string target = req.target;
  if (const std::size_t q = target.find('?'); q != std::string::npos)
    target = target.substr(0, q + 1) + maskSecrets(std::string_view(target).substr(q + 1));
  // Version 11 prints as "HTTP/1.1" and 10 as "HTTP/1.0".
  std::string out = req.method + " " + target + " HTTP/" + std::to_string(version / 10) + "." +
                    std::to_string(version % 10) + "\r\n";
  for (const auto& [name, value] : req.headers) {
    out += name;
    out += ": ";
    out += ascii::iequals(name, "Authorization") ? std::string("*") : value;
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

Error failureOf(const std::exception& e) {
  // Whatever threw, a network failure is known by its text; it is the one
  // condition the request chain branches on.
  const std::string lower = ascii::lower(e.what());
  // The text is matched in lower case, so "Broken pipe" and "Connection reset by peer" count from
  // any source; every other failure is kOther and gets the full panic report.
  const bool broken = lower.find("broken pipe") != std::string::npos ||
                      lower.find("connection reset by peer") != std::string::npos;
  return Error(e.what(), broken ? ErrorKind::kConnectionBroken : ErrorKind::kOther);
}

// Letters, digits and "-_.~$&+,/:;=@" pass through. Every other byte, taken as unsigned, becomes
// '%' and two uppercase hex digits, so a space becomes "%20" and a UTF-8 byte 0xC3 becomes "%C3".
std::string escapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : path) {
    auto c = static_cast<unsigned char>(ch);
    if (ascii::isAlnum(ch) ||
        std::string_view("-_.~$&+,/:;=@").find(ch) != std::string_view::npos) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace tarvo::router
