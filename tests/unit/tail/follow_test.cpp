// Where the last lines of a log start, for a live log's first lines: the same
// lines as the log tail would give, found from the file's end backwards.
#include <fcntl.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

// Many connections asking at once: exactly the bound is given out, in all and
// per address, and every seat comes back (also run under ThreadSanitizer).
TEST(FollowerSeats, ConcurrentTakesGiveOutExactlyTheBound) {
  struct Case {
    const char* what;
    int threads;
    int triesEach;
    bool oneAddress;  // all from one address, or one address per thread
    std::size_t granted;
  };
  const Case cases[] = {
      {"one address", 8, 40, true, kMaxFollowersPerAddress},
      {"in all", 8, 150, false, kMaxFollowers},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::mutex heldMu;
    std::vector<FollowerSeat> held;
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < c.threads; ++t)
      threads.emplace_back([&, t] {
        const std::string address = "192.0.2." + std::to_string(c.oneAddress ? 1 : t + 1);
        for (int i = 0; i < c.triesEach; ++i) {
          auto seat = takeFollowerSeat(address);
          if (!seat) {
            EXPECT_THAT(seat, test::FailsWithKind(ErrorKind::kBusy));
            ++refused;
            continue;
          }
          std::lock_guard lock(heldMu);
          held.push_back(std::move(*seat));
        }
      });
    for (auto& t : threads)
      t.join();
    EXPECT_EQ(held.size(), c.granted);
    EXPECT_EQ(followerCount(), c.granted);
    EXPECT_EQ(std::size_t(refused.load()), std::size_t(c.threads * c.triesEach) - c.granted);
    // Given back from many threads at once too.
    std::vector<std::thread> releasers;
    std::vector<std::vector<FollowerSeat>> parts(4);
    for (std::size_t i = 0; i < held.size(); ++i)
      parts[i % parts.size()].push_back(std::move(held[i]));
    held.clear();
    for (auto& part : parts)
      releasers.emplace_back([p = std::move(part)]() mutable { p.clear(); });
    for (auto& t : releasers)
      t.join();
    EXPECT_EQ(followerCount(), 0u);
  }
}

}  // namespace
}  // namespace tarvo::helper
