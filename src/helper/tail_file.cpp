#include "helper/tail_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "common/file.hpp"

namespace tarvo::helper {

Result<LogTail> LogTail::open(const std::string& path, std::int64_t n) {
  auto file = openFile(path, O_RDONLY);
  if (!file) return fail(file.error());
  return read(std::move(*file), path, n);
}

Result<LogTail> LogTail::read(Fd file, const std::string& path, std::int64_t n) {
  LogTail tail(std::move(file), path);
  const int fd = tail.fd_.get();

  // Only where the lines lie is kept: a ring of the last n places, which grows
  // as lines arrive, so a huge n costs nothing up front.
  const std::size_t keep = n > 0 ? static_cast<std::size_t>(n) : 0;
  std::size_t total = 0;  // lines seen
  auto note = [&](std::uint64_t offset, std::size_t length) {
    if (keep == 0) return;
    const Span s{offset, length};
    if (tail.spans_.size() < keep)
      tail.spans_.push_back(s);
    else
      tail.spans_[total % keep] = s;
    ++total;
  };

  auto buffer = std::make_unique_for_overwrite<char[]>(kTailBufferSize);
  char* const buf = buffer.get();
  // The file offset of buf[0]: the lines are read again from where they lie.
  const off_t start = ::lseek(fd, 0, SEEK_CUR);
  std::uint64_t base = start > 0 ? static_cast<std::uint64_t>(start) : 0;
  std::size_t filled = 0;  // bytes in buf; buf[0, filled) starts with an unfinished line

  for (;;) {
    ssize_t got = ::read(fd, buf + filled, kTailBufferSize - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno("read", path, errno));
    }
    if (got == 0) {
      if (filled > 0) {
        std::size_t len = filled;
        if (buf[len - 1] == '\r') --len;
        note(base, len);
      }
      break;
    }

    // Lines that start in the unfinished part have no line feed before
    // `filled`, so the search starts at the new bytes.
    const char* line = buf;
    const char* scan = buf + filled;
    const char* const end = buf + filled + static_cast<std::size_t>(got);
    while (const char* lf = static_cast<const char*>(std::memchr(scan, '\n', end - scan))) {
      std::size_t len = static_cast<std::size_t>(lf - line);
      if (len > 0 && line[len - 1] == '\r') --len;
      note(base + static_cast<std::uint64_t>(line - buf), len);
      line = lf + 1;
      scan = line;
    }
    filled = static_cast<std::size_t>(end - line);
    if (filled == kTailBufferSize) return fail(kLineTooLong);
    base += static_cast<std::uint64_t>(line - buf);
    if (filled > 0 && line != buf) std::memmove(buf, line, filled);
  }

  // The ring in file order.
  if (total > keep && keep > 0)
    std::rotate(tail.spans_.begin(), tail.spans_.begin() + static_cast<long>(total % keep),
                tail.spans_.end());
  for (const Span& s : tail.spans_)
    tail.longest_ = std::max(tail.longest_, s.length);
  return tail;
}

Status LogTail::forEachLine(const std::function<Status(std::string_view line)>& each) const {
  auto buffer = std::make_unique_for_overwrite<char[]>(std::max<std::size_t>(longest_, 1));
  for (const Span& s : spans_) {
    std::size_t got = 0;
    while (got < s.length) {
      ssize_t r = ::pread(fd_.get(), buffer.get() + got, s.length - got,
                          static_cast<off_t>(s.offset + got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return fail(Error::fromErrno("read", path_, errno));
      if (r == 0) break;  // the file is shorter now
      got += static_cast<std::size_t>(r);
    }
    if (auto st = each(std::string_view(buffer.get(), got)); !st) return st;
  }
  return {};
}

std::uint64_t LogTail::size() const {
  std::uint64_t n = 0;
  for (const Span& s : spans_)
    n += s.length;
  return n;
}

Result<std::string> LogTail::joined() const {
  std::string out;
  out.reserve(size() + (lines() > 0 ? lines() - 1 : 0));
  bool first = true;
  auto st = forEachLine([&](std::string_view line) -> Status {
    if (!first) out += '\n';
    first = false;
    out += line;
    return {};
  });
  if (!st) return fail(std::move(st.error()));
  return out;
}

Result<std::string> TailFile(const std::string& path, std::int64_t n) {
  auto tail = LogTail::open(path, n);
  if (!tail) return fail(std::move(tail.error()));
  return tail->joined();
}

}  // namespace tarvo::helper
