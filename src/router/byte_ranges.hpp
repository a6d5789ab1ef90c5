// Range headers against a file of known size.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace tarvo::router {

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
};

// At most this many ranges are answered as parts; more get the whole file.
inline constexpr std::size_t kMaxRanges = 16;

// A Range header against a file of `size` bytes. Positions of any length are
// read, one past 64 bits counting as the largest. Errors: "invalid range", and
// "invalid range: failed to overlap" (kRangeNotSatisfiable) when no range is
// satisfiable.
Result<std::vector<ByteRange>> parseRanges(std::string_view header, std::uint64_t size);

// "bytes <first>-<last>/<size>" for a Content-Range header.
std::string contentRange(const ByteRange& r, std::uint64_t size);

// True when the ranges are too many to answer as parts, or overlap: such a
// request gets the whole file (a client never needs either, and a long list of
// small or repeated ranges would make a tiny request cost a large answer).
bool wholeFileInstead(const std::vector<ByteRange>& ranges);

}  // namespace tarvo::router
