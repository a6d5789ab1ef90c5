// The last lines of a log file that its service keeps appending to.
//
// Given names, kept as the gateway's interface spells them: TailFile.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/fd.hpp"

namespace tarvo::helper {

// Longest line TailFile accepts, line feed excluded and a carriage return
// included, is one byte less than this: the read buffer must hold a whole line.
inline constexpr std::size_t kTailBufferSize = 1 << 20;

// The error text for a line that does not fit in the read buffer.
inline constexpr const char* kLineTooLong = "token too long";

// The last n lines of a log file, found in one pass over the file and read
// again one at a time when they are used, so that memory stays at the read
// buffer and the lines' places however long the lines are: a hundred lines of
// almost 1 MiB each are never held at once.
//
// Line rules: a line ends at "\n"; a carriage return ending a line is dropped;
// a last line without line feed counts; nothing after a final line feed does.
// n <= 0 keeps no line (the file is still read, so its errors still surface).
class LogTail {
 public:
  // Reads the file through once. Errors: "open <path>: ..." and "read <path>:
  // ..." with the system's text, or kLineTooLong when any line of the file is
  // too long, even one outside the window.
  static Result<LogTail> open(const std::string& path, std::int64_t n);
  // The same for a file opened already (by the executor, which alone may open
  // the services' logs), from its current offset; `path` names it in errors.
  static Result<LogTail> read(Fd file, const std::string& path, std::int64_t n);

  // The kept lines in order, each whole and without its line end, read again
  // from the open file. A line that the file no longer holds whole (cut short
  // since) comes out as far as it goes. Stops at the first error of `each`, which
  // is the result; a failed read gives "read <path>: ...".
  Status forEachLine(const std::function<Status(std::string_view line)>& each) const;

  // The kept lines joined by "\n", none after the last; forEachLine's errors.
  Result<std::string> joined() const;

  // Bytes of the kept lines together, line ends excluded.
  std::uint64_t size() const;
  std::size_t lines() const { return spans_.size(); }

 private:
  struct Span {
    std::uint64_t offset;
    std::size_t length;
  };
  LogTail(Fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  Fd fd_;
  std::string path_;
  std::vector<Span> spans_;  // in file order
  std::size_t longest_ = 0;
};

// LogTail::open(path, n).joined(), for answers small enough to hold whole.
Result<std::string> TailFile(const std::string& path, std::int64_t n);

// TailFile of a file opened already (by the executor, which alone may open the
// services' logs): read from its current offset, `path` naming it in errors.
Result<std::string> tailOpenFile(int fd, const std::string& path, std::int64_t n);

}  // namespace tarvo::helper
