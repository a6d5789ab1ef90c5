#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "helper/tail_file.hpp"
#include "temp_dir.hpp"

namespace tarvo::helper {
namespace {

class Tail : public ::testing::Test {
 protected:
  std::string file(const std::string& text) {
    std::string path = dir_ + "/log";
    test::put(path, text);
    return path;
  }

  // The text of TailFile, or "ERR " and the error's text.
  std::string tail(const std::string& text, std::int64_t n) {
    return show(TailFile(file(text), n));
  }

  static std::string show(const Result<std::string>& r) {
    return r ? *r : "ERR " + r.error().message();
  }

  static std::string numbered(int from, int to, const char* eol = "\n") {
    std::string s;
    for (int i = from; i <= to; ++i)
      s += "line " + std::to_string(i) + eol;
    return s;
  }

  test::TempDir tmp_{"tail"};
  std::string dir_ = tmp_.path().string();
};

TEST_F(Tail, LineRules) {
  struct Case {
    const char* name;
    std::string text;
    std::int64_t n;
    std::string want;
  };
  std::string last100 = numbered(151, 250);
  last100.pop_back();
  const Case cases[] = {
      {"last 100 of 250", numbered(1, 250), 100, last100},
      {"no final line feed", "a\nb\nc", 100, "a\nb\nc"},
      {"empty file", "", 100, ""},
      {"only a line feed", "\n", 100, ""},
      {"carriage returns dropped", numbered(1, 3, "\r\n"), 100, "line 1\nline 2\nline 3"},
      {"carriage return of an unfinished last line", "a\r\nb\r", 100, "a\nb"},
      {"only the last one of a pair", "a\r\r\n", 100, "a\r"},
      {"empty lines count", "a\n\n\nb\n", 3, "\n\nb"},
      {"n larger than the file", numbered(1, 3), 1000000000000, "line 1\nline 2\nline 3"},
      {"n of one", numbered(1, 3), 1, "line 3"},
      {"n of zero", numbered(1, 3), 0, ""},
      {"negative n", numbered(1, 3), -5, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tail(c.text, c.n), c.want);
  }
}

TEST_F(Tail, WindowAcrossManyBufferFills) {
  // About 5 MiB of lines of varying length, so that lines straddle the buffer's
  // refills and the window spans more than one of them.
  std::string text, want;
  int count = 0;
  while (text.size() < 5u * kTailBufferSize) {
    std::string line = std::to_string(count) + std::string(count % 997, 'x');
    text += line + "\n";
    ++count;
  }
  for (int i = count - 3000; i < count; ++i) {
    if (!want.empty()) want += '\n';
    want += std::to_string(i) + std::string(i % 997, 'x');
  }
  EXPECT_EQ(tail(text, 3000), want);
}

TEST_F(Tail, LongestLine) {
  const std::size_t limit = kTailBufferSize;  // 1,048,576
  std::string fits(limit - 1, 'a');
  std::string tooLong(limit, 'a');
  std::string big(2 * limit, 'b');
  std::string err = std::string("ERR ") + kLineTooLong;

  EXPECT_EQ(tail("x\n" + fits + "\ny", 2), fits + "\ny");
  EXPECT_EQ(tail(fits, 1), fits);  // at the end of the file, without line feed
  EXPECT_EQ(tail(fits.substr(1) + "\r\n", 1), fits.substr(1));
  EXPECT_EQ(tail(tooLong + "\n", 1), err);
  EXPECT_EQ(tail(tooLong, 1), err);
  EXPECT_EQ(tail(fits + "\r\n", 1), err);  // the carriage return counts
  // A long line anywhere fails the whole call, even far outside the window.
  EXPECT_EQ(tail(big + "\n" + numbered(1, 200), 100), err);
  EXPECT_EQ(tail(numbered(1, 200) + big + "\n" + numbered(1, 200), 100), err);
  EXPECT_EQ(tail(numbered(1, 200) + big, 100), err);
  EXPECT_EQ(tail(big, 0), err);
}

TEST_F(Tail, LinesAreReadAgainOneByOneFromTheOpenFile) {
  const std::string path = file(numbered(1, 5));
  auto tail = LogTail::open(path, 3);
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->lines(), 3u);
  EXPECT_EQ(tail->size(), 18u);
  // The log goes on, is rotated away, or is cut short meanwhile: the lines come
  // from the file that was read, as far as it still holds them.
  test::put(path + ".new", "something else\n");
  std::filesystem::rename(path + ".new", path);
  std::vector<std::string> seen;
  auto collect = [&](std::string_view line) -> Status {
    seen.emplace_back(line);
    return {};
  };
  EXPECT_TRUE(tail->forEachLine(collect));
  EXPECT_EQ(seen, (std::vector<std::string>{"line 3", "line 4", "line 5"}));

  const std::string cut = file(numbered(1, 5));
  auto shortened = LogTail::open(cut, 3);
  ASSERT_TRUE(shortened);
  ASSERT_EQ(::truncate(cut.c_str(), 23), 0);  // in the middle of "line 4"
  seen.clear();
  EXPECT_TRUE(shortened->forEachLine(collect));
  EXPECT_EQ(seen, (std::vector<std::string>{"line 3", "li", ""}));

  // The visitor's failure ends the visit and is the result.
  int calls = 0;
  auto st = tail->forEachLine([&](std::string_view) -> Status {
    ++calls;
    return fail("client gone", ErrorKind::kConnectionBroken);
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(st.error().message(), "client gone");
}

TEST_F(Tail, FileErrors) {
  std::string missing = dir_ + "/bufferLogs.log";
  EXPECT_EQ(show(TailFile(missing, 100)), "ERR open " + missing + ": no such file or directory");
  EXPECT_EQ(show(TailFile(dir_, 100)), "ERR read " + dir_ + ": is a directory");
}

TEST_F(Tail, Unreadable) {
  std::string locked = file("secret\n");
  ::chmod(locked.c_str(), 0);
  if (::access(locked.c_str(), R_OK) == 0)
    GTEST_SKIP() << "running with the right to read any file";
  EXPECT_EQ(show(TailFile(locked, 100)), "ERR open " + locked + ": permission denied");
}

TEST_F(Tail, NoDescriptorLeftOpen) {
  auto openFds = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                         std::filesystem::directory_iterator{});
  };
  std::string ok = file("a\n");
  auto before = openFds();
  for (int i = 0; i < 50; ++i) {
    (void)TailFile(ok, 10);
    (void)TailFile(dir_, 10);
    (void)TailFile(dir_ + "/missing", 10);
  }
  EXPECT_EQ(openFds(), before);
}

}  // namespace
}  // namespace tarvo::helper
