#include "helper/tail_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "common/file.hpp"

namespace tarvo::helper {
namespace {

// The window of the last n lines.
//
// Lines are first noted as positions in the read buffer; only when the buffer
// is about to be refilled are the ones still in the window copied out, so a
// line is copied at most once and, with a full buffer of short lines, only the
// last n of each buffer are copied at all.
class Window {
 public:
  explicit Window(std::size_t n) : n_(n) {}

  void add(const char* data, std::size_t len) {
    if (n_ == 0) return;
    Span s{static_cast<std::size_t>(data - base_), len};
    if (spans_.size() < n_) {
      spans_.push_back(s);
    } else {
      spans_[noted_ % n_] = s;
    }
    ++noted_;
  }

  // Marks where the noted positions point; must precede add().
  void setBase(const char* base) { base_ = base; }

  // Copies the noted lines that are still in the window before the buffer changes.
  void keep() {
    std::size_t count = noted_ < n_ ? noted_ : n_;
    for (std::size_t i = noted_ - count; i < noted_; ++i) {
      const Span& s = spans_[i % n_];
      store(base_ + s.offset, s.length);
    }
    noted_ = 0;
    spans_.clear();
  }

  std::string join() const {
    std::size_t count = lines_.size();
    std::size_t first = total_ > n_ ? total_ % n_ : 0;
    std::size_t size = count > 0 ? count - 1 : 0;
    for (const auto& l : lines_)
      size += l.size();
    std::string out;
    out.reserve(size);
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0) out += '\n';
      out += lines_[(first + i) % count];
    }
    return out;
  }

 private:
  struct Span {
    std::size_t offset;
    std::size_t length;
  };

  void store(const char* data, std::size_t len) {
    if (lines_.size() < n_) {
      lines_.emplace_back(data, len);
    } else {
      std::string& slot = lines_[total_ % n_];
      // A slot that once held a very long line gives the memory back.
      if (slot.capacity() > 65536 && len < slot.capacity() / 4) {
        slot = std::string(data, len);
      } else {
        slot.assign(data, len);
      }
    }
    ++total_;
  }

  std::size_t n_;
  const char* base_ = nullptr;
  std::vector<Span> spans_;  // positions noted since the last keep(), ring of n
  std::size_t noted_ = 0;
  std::vector<std::string> lines_;  // copied lines, ring of n
  std::size_t total_ = 0;           // lines ever copied
};

}  // namespace

Result<std::string> TailFile(const std::string& path, std::int64_t n) {
  auto file = openFile(path, O_RDONLY);
  if (!file) return fail(file.error());
  return tailOpenFile(file->get(), path, n);
}

Result<std::string> tailOpenFile(int fd, const std::string& path, std::int64_t n) {
  // The window never needs more slots than the file has lines; those grow as
  // lines arrive, so a huge n costs nothing up front.
  Window window(n > 0 ? static_cast<std::size_t>(n) : 0);
  auto buffer = std::make_unique_for_overwrite<char[]>(kTailBufferSize);
  char* const buf = buffer.get();
  window.setBase(buf);
  std::size_t filled = 0;  // bytes in buf; buf[0, filled) starts with an unfinished line

  for (;;) {
    ssize_t got = ::read(fd, buf + filled, kTailBufferSize - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno("read", path, errno));
    }
    if (got == 0) {
      if (filled > 0) {
        std::size_t len = filled;
        if (buf[len - 1] == '\r') --len;
        window.add(buf, len);
      }
      window.keep();
      return window.join();
    }

    // Lines that start in the unfinished part have no line feed before
    // `filled`, so the search starts at the new bytes.
    const char* line = buf;
    const char* scan = buf + filled;
    const char* const end = buf + filled + static_cast<std::size_t>(got);
    while (const char* lf = static_cast<const char*>(std::memchr(scan, '\n', end - scan))) {
      std::size_t len = static_cast<std::size_t>(lf - line);
      if (len > 0 && line[len - 1] == '\r') --len;
      window.add(line, len);
      line = lf + 1;
      scan = line;
    }
    filled = static_cast<std::size_t>(end - line);
    if (filled == kTailBufferSize) return fail(kLineTooLong);
    window.keep();
    if (filled > 0 && line != buf) std::memmove(buf, line, filled);
  }
}

}  // namespace tarvo::helper
