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

// A Range header against a file of `size` bytes. Errors: "invalid range", and
// "invalid range: failed to overlap" (kRangeNotSatisfiable) when no range is
// satisfiable.
Result<std::vector<ByteRange>> parseRanges(std::string_view header, std::uint64_t size);

// "bytes <first>-<last>/<size>" for a Content-Range header.
std::string contentRange(const ByteRange& r, std::uint64_t size);

}  // namespace tarvo::router
