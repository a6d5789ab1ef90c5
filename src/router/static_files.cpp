#include "router/static_files.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>

#include "common/envelope.hpp"
#include "common/file.hpp"
#include "common/text.hpp"
#include "config/paths.hpp"

namespace tarvo::router {
namespace {

// The build names every file below assets/ after a hash of its content, so a name
// never comes back with other bytes: browsers may keep such files for a year
// without asking again. index.html and the favicon keep their names across
// builds, so browsers must ask each time whether they changed (answered 304 by
// Last-Modified when they did not).
constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";
constexpr std::string_view kRevalidate = "no-cache";

void replyTextLine(http::Response& res, int status, std::string_view text) {
  http::replyText(res, status, std::string(text) + "\n");
  res.setHeader("X-Content-Type-Options", "nosniff");
}

void notFound(http::Response& res) {
  replyTextLine(res, 404, "404 page not found");
}

// The answer for a file that could not be opened.
void openFailed(http::Response& res, const Error& e) {
  const int err = e.code().value();
  if (err == EACCES || err == EPERM)
    replyTextLine(res, 403, "403 Forbidden");
  else if (err == ENOENT || err == ENOTDIR || err == ELOOP || err == EXDEV || err == ENAMETOOLONG)
    notFound(res);
  else
    replyTextLine(res, 500, "500 Internal Server Error");
}

bool containsDotDot(std::string_view path) {
  if (path.find("..") == std::string_view::npos) return false;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The checks every file answer starts with; true when the answer is complete.
bool badPathOrIndexRedirect(const http::Request& req, http::Response& res) {
  if (containsDotDot(req.path)) {
    replyTextLine(res, 400, "invalid URL path");
    return true;
  }
  if (endsWith(req.path, "/index.html")) {
    // Pages link their directory, never index.html itself.
    std::string location = "./";
    if (!req.query.empty()) location += "?" + req.query;
    res.status = 301;
    res.setHeader("Location", location);
    return true;
  }
  return false;
}

Result<Fd> openDir(const std::string& path) {
  return openFile(path, O_PATH | O_DIRECTORY);
}

// Opens `name` for reading strictly below the directory `dir`: the kernel
// refuses "..", absolute names and symbolic links that would leave it.
Result<Fd> openBeneath(const Fd& dir, std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return fail(Error::fromErrno("open", "", ENOENT));
  std::string n(name.empty() ? "." : name);
  struct open_how how {};
  // Non-blocking so that a FIFO cannot stall the request; regular files ignore it.
  how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, dir.get(), n.c_str(), &how, sizeof how);
  } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
  if (fd < 0) return fail(Error::fromErrno("open", n, errno));
  return Fd(static_cast<int>(fd));
}

// How much a client wants a content coding, from its Accept-Encoding header:
// the q-value of the coding itself, else that of "*", else none. Only "not at
// all" (q=0) and "somewhat" matter here, so a weight is read as zero or not.
bool acceptsCoding(std::string_view header, std::string_view coding) {
  std::optional<bool> any;
  while (!header.empty()) {
    std::size_t comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view{} : header.substr(comma + 1);
    std::size_t semi = item.find(';');
    std::string_view name = ascii::trim(item.substr(0, semi), " \t");
    bool wanted = true;
    while (semi != std::string_view::npos) {
      item.remove_prefix(semi + 1);
      semi = item.find(';');
      std::string_view param = ascii::trim(item.substr(0, semi), " \t");
      if (param.size() >= 2 && ascii::lower(param[0]) == 'q' && param[1] == '=') {
        std::string_view q = param.substr(2);
        wanted = q.find_first_not_of("0.") != std::string_view::npos;
      }
    }
    if (ascii::iequals(name, coding) || (coding == "gzip" && ascii::iequals(name, "x-gzip")))
      return wanted;
    if (name == "*") any = wanted;
  }
  return any.value_or(false);
}

// The compressed copies the build writes next to a file, smallest first.
struct Coding {
  std::string_view name;    // as in Content-Encoding
  std::string_view suffix;  // of the copy's file name
};
constexpr Coding kCodings[] = {{"br", ".br"}, {"gzip", ".gz"}};

// Serves a front-end file: its compressed copy when the client takes one, and the
// caching rule of its kind. The copy counts only while it is at least as new as
// the file (to the second), so that a file changed by hand is never shadowed by an
// old copy. Ranges always address the file itself: a request with a Range header
// gets it unencoded, so that offsets mean what the client thinks they mean.
void serveFile(const http::Request& req, http::Response& res, const Fd& dir, Fd fd,
               std::string_view name, const struct stat& st, std::string_view cacheControl) {
  res.setHeader("Cache-Control", cacheControl);
  res.setHeader("Vary", "Accept-Encoding");
  auto accept = req.header("Accept-Encoding");
  auto range = req.header("Range");
  if (accept && !accept->empty() && (!range || range->empty())) {
    for (const Coding& c : kCodings) {
      if (!acceptsCoding(*accept, c.name)) continue;
      auto copy = openBeneath(dir, std::string(name) + std::string(c.suffix));
      struct stat cst {};
      if (!copy || ::fstat(copy->get(), &cst) != 0 || !S_ISREG(cst.st_mode)) continue;
      // Whole seconds: copying tools and archives keep no finer times.
      if (cst.st_mtim.tv_sec < st.st_mtim.tv_sec) continue;
      // Validators and type stay those of the file: the copy is the same content.
      struct stat shown = cst;
      shown.st_mtim = st.st_mtim;
      serveContent(req, res, std::move(*copy), name, shown);
      if (res.status == 200) res.setHeader("Content-Encoding", c.name);
      return;
    }
  }
  serveContent(req, res, std::move(fd), name, st);
}

// Serves `name` from the directory `dir`; a missing file answers 404.
void serveNamed(const http::Request& req, http::Response& res, const std::string& dir,
                std::string_view name, std::string_view cacheControl) {
  auto dirfd = openDir(dir);
  if (!dirfd) return openFailed(res, dirfd.error());
  auto fd = openBeneath(*dirfd, name);
  if (!fd) return openFailed(res, fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return openFailed(res, Error::fromErrno("stat", name, errno));
  if (!S_ISREG(st.st_mode)) return notFound(res);
  serveFile(req, res, *dirfd, std::move(*fd), name, st, cacheControl);
}

enum class Cond { kNone, kTrue, kFalse };

bool isGetOrHead(const http::Request& req) {
  return req.method == "GET" || req.method == "HEAD";
}

// True when a comma-separated list of entity tags holds "*". Files carry no
// entity tag of their own, so no other tag can match.
bool listHasStar(std::string_view list) {
  while (true) {
    std::size_t comma = list.find(',');
    if (ascii::trim(list.substr(0, comma), " \t") == "*") return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

Cond ifUnmodifiedSince(const http::Request& req, std::time_t modtime) {
  auto h = req.header("If-Unmodified-Since");
  if (!h || h->empty() || modtime == 0) return Cond::kNone;
  auto t = parseHttpDate(*h);
  if (!t) return Cond::kNone;
  return modtime <= *t ? Cond::kTrue : Cond::kFalse;
}

Cond ifModifiedSince(const http::Request& req, std::time_t modtime) {
  if (!isGetOrHead(req)) return Cond::kNone;
  auto h = req.header("If-Modified-Since");
  if (!h || h->empty() || modtime == 0) return Cond::kNone;
  auto t = parseHttpDate(*h);
  if (!t) return Cond::kNone;
  return modtime <= *t ? Cond::kFalse : Cond::kTrue;
}

Cond ifRange(const http::Request& req, std::time_t modtime) {
  if (!isGetOrHead(req)) return Cond::kNone;
  auto h = req.header("If-Range");
  if (!h || h->empty()) return Cond::kNone;
  std::string_view v = *h;
  if (v[0] == '"' || v.starts_with("W/")) return Cond::kFalse;  // no entity tags here
  auto t = parseHttpDate(v);
  if (!t || modtime == 0) return Cond::kFalse;
  return modtime == *t ? Cond::kTrue : Cond::kFalse;
}

void notModified(http::Response& res) {
  res.status = 304;
  res.body.clear();
}

// Conditional request headers in the order HTTP gives them precedence; true when
// the answer (304 or 412) is complete.
bool preconditionsDecide(const http::Request& req, http::Response& res, std::time_t modtime) {
  Cond c = Cond::kNone;
  if (auto im = req.header("If-Match"); im && !im->empty())
    c = listHasStar(*im) ? Cond::kTrue : Cond::kFalse;
  if (c == Cond::kNone) c = ifUnmodifiedSince(req, modtime);
  if (c == Cond::kFalse) {
    res.status = 412;
    return true;
  }
  if (auto inm = req.header("If-None-Match"); inm && !inm->empty()) {
    if (listHasStar(*inm)) {
      if (isGetOrHead(req))
        notModified(res);
      else
        res.status = 412;
      return true;
    }
  } else if (ifModifiedSince(req, modtime) == Cond::kFalse) {
    notModified(res);
    return true;
  }
  return false;
}

std::string randomBoundary() {
  unsigned char bytes[30];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace

void serveIndex(http::Request& req, http::Response& res) {
  if (badPathOrIndexRedirect(req, res)) return;
  serveNamed(req, res, config::distDir(), "index.html", kRevalidate);
}

void serveFavicon(http::Request& req, http::Response& res) {
  if (badPathOrIndexRedirect(req, res)) return;
  serveNamed(req, res, config::distDir(), "favicon.svg", kRevalidate);
}

void serveAsset(http::Request& req, http::Response& res) {
  if (badPathOrIndexRedirect(req, res)) return;
  std::string_view rel = req.param("filepath");
  while (!rel.empty() && rel[0] == '/')
    rel.remove_prefix(1);
  auto dirfd = openDir(config::distDir() + "/assets");
  Result<Fd> fd = dirfd ? openBeneath(*dirfd, rel) : fail(dirfd.error());
  struct stat st {};
  if (!fd || ::fstat(fd->get(), &st) != 0) return serveIndex(req, res);
  if (!S_ISREG(st.st_mode)) return notFound(res);  // directories are not listed
  serveFile(req, res, *dirfd, std::move(*fd), rel, st, kImmutable);
}

void serveContent(const http::Request& req, http::Response& res, Fd fd, std::string_view name,
                  const struct stat& st) {
  std::time_t modtime = st.st_mtim.tv_sec;
  if (modtime != 0) res.setHeader("Last-Modified", httpDate(modtime));
  if (preconditionsDecide(req, res, modtime)) return;

  std::string type(contentTypeByName(name));
  if (type.empty()) {
    char head[512];
    ssize_t n = ::pread(fd.get(), head, sizeof head, 0);
    type = sniffContentType(std::string_view(head, n > 0 ? static_cast<std::size_t>(n) : 0));
  }

  auto size = static_cast<std::uint64_t>(st.st_size);
  std::vector<ByteRange> ranges;
  if (auto range = req.header("Range");
      range && !range->empty() && ifRange(req, modtime) != Cond::kFalse) {
    auto parsed = parseRanges(*range, size);
    if (!parsed && size == 0 && parsed.error().is(ErrorKind::kRangeNotSatisfiable)) {
      // Clients that put a Range on every request still get an empty file.
      parsed = std::vector<ByteRange>{};
    }
    if (!parsed) {
      if (parsed.error().is(ErrorKind::kRangeNotSatisfiable))
        res.setHeader("Content-Range", "bytes */" + std::to_string(size));
      replyTextLine(res, 416, parsed.error().message());
      return;
    }
    ranges = std::move(*parsed);
    std::uint64_t total = 0;
    for (const ByteRange& r : ranges)
      total += r.length;
    // Cheaper, or safer, to send the whole file.
    if (total > size || wholeFileInstead(ranges)) ranges.clear();
  }

  auto body = std::make_shared<http::FileBody>(std::move(fd));
  res.setHeader("Accept-Ranges", "bytes");
  if (ranges.empty()) {
    res.status = 200;
    res.setHeader("Content-Type", type);
    body->pieces.push_back({"", 0, size});
  } else if (ranges.size() == 1) {
    res.status = 206;
    res.setHeader("Content-Type", type);
    res.setHeader("Content-Range", contentRange(ranges[0], size));
    body->pieces.push_back({"", static_cast<off_t>(ranges[0].start), ranges[0].length});
  } else {
    std::string boundary = randomBoundary();
    res.status = 206;
    res.setHeader("Content-Type", "multipart/byteranges; boundary=" + boundary);
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      std::string text = i == 0 ? "" : "\r\n";
      text += "--" + boundary + "\r\nContent-Range: " + contentRange(ranges[i], size) +
              "\r\nContent-Type: " + type + "\r\n\r\n";
      body->pieces.push_back(
          {std::move(text), static_cast<off_t>(ranges[i].start), ranges[i].length});
    }
    body->pieces.push_back({"\r\n--" + boundary + "--\r\n", 0, 0});
  }
  res.body.clear();
  res.file = std::move(body);
}
}  // namespace tarvo::router
