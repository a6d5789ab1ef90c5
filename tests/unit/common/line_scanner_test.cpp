// The line reading of command output and small files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/text.hpp"

namespace tarvo {
namespace {

// A final newline adds no empty line, but "\n" alone gives one. Only the "\r" directly before each
// "\n" is dropped, so "b\r\r\n" gives "b\r", and a "\r" elsewhere stays in the line.
TEST(LineScanner, SplitsLikeALineScanner) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  // A line of kMaxLine - 1 bytes comes back whole. A line of kMaxLine bytes ends the scan, so
  // neither it nor any later line is returned.
  const std::string longest(LineScanner::kMaxLine - 1, 'x');
  const std::string tooLong(LineScanner::kMaxLine, 'x');
  for (const Case& c : {
           Case{"", {}},
           Case{"\n", {""}},
           Case{"a\nb", {"a", "b"}},
           Case{"a\nb\n", {"a", "b"}},
           Case{"a\r\nb\r\r\n\n", {"a", "b\r", ""}},
           Case{"a\rb\n", {"a\rb"}},
           Case{longest + "\nz", {longest, "z"}},
           Case{"a\n" + tooLong + "\nz\n", {"a"}},
           Case{"a\n" + tooLong, {"a"}},
       }) {
    SCOPED_TRACE(c.text.substr(0, 20));
    std::vector<std::string> got;
    LineScanner lines(c.text);
    for (std::string_view line; lines.next(line);)
      got.emplace_back(line);
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace tarvo
