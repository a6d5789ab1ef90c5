/*
 * Turns a Range header into start and length pairs clipped to the file size, decides whether the
 * list should be answered with the whole file, and formats Content-Range values. A range that
 * starts past the end is only noted, so the header fails as unsatisfiable only when none of its
 * ranges fits.
 */
#include "router/byte_ranges.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "common/text.hpp"

namespace tarvo::router {
namespace {

// A byte position: decimal digits, any number of them. A value past 64 bits
// stands for "beyond any file", like the largest one that fits.
std::optional<std::uint64_t> parsePosition(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    // Saturates instead of wrapping: once the next digit would overflow, v stays at UINT64_MAX for
    // the rest of the digits.
    v = v > (UINT64_MAX - d) / 10 ? UINT64_MAX : v * 10 + d;
  }
  return v;
}

}  // namespace

// With size 1000, "bytes=0-499" gives start 0 and length 500, "bytes=-200" gives start 800 and
// length 200, "bytes=900-" gives start 900 and length 100, and "bytes=500-5000" is cut to 500-999.
// Empty parts between commas are skipped, and a header with no parts yields an empty list rather
// than an error.
Result<std::vector<ByteRange>> parseRanges(std::string_view header, std::uint64_t size) {
  constexpr std::string_view kPrefix = "bytes=";
  if (!header.starts_with(kPrefix)) return fail("invalid range");
  header.remove_prefix(kPrefix.size());
  std::vector<ByteRange> ranges;
  bool noOverlap = false;
  while (true) {
    std::size_t comma = header.find(',');
    std::string_view part = ascii::trim(header.substr(0, comma), " \t");
    if (!part.empty()) {
      std::size_t dash = part.find('-');
      if (dash == std::string_view::npos) return fail("invalid range");
      std::string_view first = ascii::trim(part.substr(0, dash), " \t"),
                       last = ascii::trim(part.substr(dash + 1), " \t");
      ByteRange r;
      std::uint64_t a = 0, b = 0;
      if (first.empty()) {
        // "-N": the last N bytes.
        auto n = parsePosition(last);
        if (!n) return fail("invalid range");
        b = *n;
        if (b == 0) {
          noOverlap = true;
        } else {
          if (b > size) b = size;
          r.start = size - b;
          r.length = b;
          if (r.length > 0)
            ranges.push_back(r);
          else
            noOverlap = true;
        }
      } else {
        auto n = parsePosition(first);
        if (!n) return fail("invalid range");
        a = *n;
        // A start at or past the end, like "1000-" for 1000 bytes, adds no range and only counts
        // toward the unsatisfiable case.
        if (a >= size) {
          noOverlap = true;
        } else {
          r.start = a;
          if (last.empty()) {
            r.length = size - a;
          } else {
            auto n = parsePosition(last);
            // A last position before the first makes the header malformed, not merely
            // unsatisfiable.
            if (!n || a > *n) return fail("invalid range");
            b = *n;
            if (b >= size) b = size - 1;
            r.length = b - a + 1;
          }
          ranges.push_back(r);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  if (noOverlap && ranges.empty())
    return fail("invalid range: failed to overlap", ErrorKind::kRangeNotSatisfiable);
  return ranges;
}

bool wholeFileInstead(const std::vector<ByteRange>& ranges) {
  if (ranges.size() > kMaxRanges) return true;
  std::vector<ByteRange> sorted = ranges;
  std::sort(sorted.begin(), sorted.end(),
            [](const ByteRange& a, const ByteRange& b) { return a.start < b.start; });
  // After sorting by start, a range overlaps when it starts before the previous one ends: 0-99 and
  // 100-199 pass, while 0-99 and 50-149 do not.
  for (std::size_t i = 1; i < sorted.size(); ++i)
    if (sorted[i].start < sorted[i - 1].start + sorted[i - 1].length) return true;
  return false;
}

std::string contentRange(const ByteRange& r, std::uint64_t size) {
  // Start 800, length 200 and size 1000 give "bytes 800-999/1000".
  return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" +
         std::to_string(size);
}

}  // namespace tarvo::router
