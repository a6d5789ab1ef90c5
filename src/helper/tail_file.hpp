// The last lines of a log file that its service keeps appending to.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.hpp"

namespace tarvo::helper {

// Longest line TailFile accepts, line feed excluded and a carriage return
// included, is one byte less than this: the read buffer must hold a whole line.
inline constexpr std::size_t kTailBufferSize = 1 << 20;

// The error text for a line that does not fit in the read buffer.
inline constexpr const char* kLineTooLong = "token too long";

// The last n lines of the file, joined by "\n" with none after the last; a
// carriage return ending a line is dropped, a last line without line feed
// counts, nothing after a final line feed does. n <= 0 gives "" (the file is
// still read, so its errors still surface). Errors: "open <path>: ..." and
// "read <path>: ..." with the system's text, or kLineTooLong when any line of
// the file is too long, even one outside the window.
//
// Streams through the file once; memory stays at the read buffer plus the kept
// lines whatever the file's size.
Result<std::string> TailFile(const std::string& path, std::int64_t n);

// TailFile of a file opened already (by the executor, which alone may open the
// services' logs): read from its current offset, `path` naming it in errors.
Result<std::string> tailOpenFile(int fd, const std::string& path, std::int64_t n);

}  // namespace tarvo::helper
