// Where the last lines of a log start, for a live log's first lines: the same
// lines as the log tail would give, found from the file's end backwards.
#include <fcntl.h>

#include <string>

#include <gtest/gtest.h>

#include "common/file.hpp"
#include "helper/log_follow.hpp"
#include "helper/tail_file.hpp"
#include "matchers.hpp"
#include "temp_dir.hpp"

namespace tarvo::helper {
namespace {

TEST(LastLinesStart, TheSameLinesAsTheTail) {
  std::string numbered;
  for (int i = 1; i <= 250; ++i)
    numbered += "line " + std::to_string(i) + "\n";
  const std::string big(200 * 1024, 'x');  // lines across the backward reads' blocks
  struct Case {
    const char* what;
    std::string text;
    std::int64_t n;
  };
  const Case cases[] = {
      {"250 lines, the last 100", numbered, 100},
      {"fewer lines than asked", "a\nb\n", 5},
      {"no line feed at the end", "a\nb\nc", 2},
      {"carriage returns", "a\r\nb\r\nc\r\n", 1},
      {"empty", "", 3},
      {"none asked", "a\nb\n", 0},
      {"long lines", big + "\n" + big + "\n" + big, 2},
      {"empty lines", "\n\n\n", 2},
  };
  test::TempDir dir("follow");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = (dir.path() / "log").string();
    test::put(path, c.text);
    auto fd = openFile(path, O_RDONLY);
    ASSERT_THAT(fd, test::IsOk());
    std::uint64_t end = 0;
    auto start = lastLinesStart(fd->get(), c.n, end);
    ASSERT_THAT(start, test::IsOk());
    EXPECT_EQ(end, c.text.size());
    // What follows the start, read as the tail reads, is the tail.
    std::string rest = c.text.substr(*start);
    if (rest.ends_with('\n')) rest.pop_back();
    std::string want = c.n > 0 ? *TailFile(path, c.n) : "";
    std::string got;
    for (char ch : rest)
      if (ch != '\r') got += ch;
    std::erase(want, '\r');
    EXPECT_EQ(got, want);
  }
}

TEST(FollowerSeats, BoundedInAllAndPerAddress) {
  std::vector<FollowerSeat> held;
  for (std::size_t i = 0; i < kMaxFollowersPerAddress; ++i) {
    auto seat = takeFollowerSeat("192.0.2.1");
    ASSERT_THAT(seat, test::IsOk());
    held.push_back(std::move(*seat));
  }
  EXPECT_THAT(takeFollowerSeat("192.0.2.1"), test::FailsWithKind(ErrorKind::kBusy));
  EXPECT_THAT(takeFollowerSeat("192.0.2.2"), test::IsOk());  // given back at once
  EXPECT_EQ(followerCount(), kMaxFollowersPerAddress);
  held.pop_back();
  EXPECT_THAT(takeFollowerSeat("192.0.2.1"), test::IsOk());
  held.clear();
  EXPECT_EQ(followerCount(), 0u);
}

}  // namespace
}  // namespace tarvo::helper
