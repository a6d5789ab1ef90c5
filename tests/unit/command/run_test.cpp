#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/command.hpp"
#include "matchers.hpp"
#include "temp_dir.hpp"
#include "wait.hpp"

namespace tarvo::cmd {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;

std::string errorText(const Result<std::string>& o) {
  return o ? "<ok>" : o.error().message();
}

// What the program printed, whether or not it succeeded.
std::string outputOf(const Result<std::string>& o) {
  return o ? *o : o.error().output();
}

// True once the process is gone or left as a zombie (dead, waiting for its reaper).
bool processGone(pid_t pid, std::chrono::seconds within) {
  return test::waitFor(
      [pid] {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text;
        if (!stat || !std::getline(stat, text)) return true;
        auto close = text.rfind(')');
        return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
      },
      within);
}

TEST(Run, ExitStatusAndOutputKeptOnFailure) {
  struct Case {
    const char* script;
    const char* output;
    const char* error;
  };
  for (const Case& c : {
           Case{"echo ok", "ok\n", "<ok>"},
           Case{"echo out; exit 3", "out\n", "exit status 3"},
           Case{"exit 1", "", "exit status 1"},
           Case{"echo before; kill -TERM $$", "before\n", "signal: terminated"},
           Case{"kill -INT $$", "", "signal: interrupt"},
           Case{"kill -HUP $$", "", "signal: hangup"},
           Case{"kill -KILL $$", "", "signal: killed"},
       }) {
    SCOPED_TRACE(c.script);
    auto o = run({"sh", "-c", c.script});
    EXPECT_EQ(outputOf(o), c.output);
    EXPECT_EQ(errorText(o), c.error);
  }
}

TEST(Run, SignalTextsOfCrashes) {
  // A core may or may not be written depending on the host's limits; the text
  // starts with the signal's description either way.
  for (auto [sig, text] :
       {std::pair{"SEGV", "signal: segmentation fault"}, std::pair{"ABRT", "signal: aborted"},
        std::pair{"PIPE", "signal: broken pipe"}}) {
    auto o = run({"sh", "-c", std::string("kill -") + sig + " $$"});
    EXPECT_THAT(errorText(o), ::testing::StartsWith(text));
  }
}

TEST(Run, ProgramNotFound) {
  EXPECT_EQ(errorText(run({"tarvo-no-such-program"})),
            R"(exec: "tarvo-no-such-program": executable file not found in $PATH)");
  EXPECT_EQ(errorText(run({"bad\"name\n"})),
            R"(exec: "bad\"name\n": executable file not found in $PATH)");
  EXPECT_EQ(errorText(run({"/nonexistent/tarvo-prog"})),
            "fork/exec /nonexistent/tarvo-prog: no such file or directory");
  EXPECT_EQ(errorText(run({})), "exec: no command");

  // The same search, on its own.
  auto sh = lookPath("sh");
  ASSERT_TRUE(sh.has_value());
  EXPECT_TRUE(sh->starts_with("/") && sh->ends_with("/sh")) << *sh;
  EXPECT_EQ(lookPath("/nonexistent/tarvo-prog").value_or(""), "/nonexistent/tarvo-prog");
  auto missing = lookPath("tarvo-no-such-program");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ErrorKind::kNotFound);
}

class RunFiles : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& text, mode_t mode) {
    std::string path = dir_ + "/" + name;
    test::put(path, text, mode);
    return path;
  }

  test::TempDir tmp_{"cmd"};
  std::string dir_ = tmp_.path().string();
};

TEST_F(RunFiles, NotExecutable) {
  std::string path = write("plain", "#!/bin/sh\necho no\n", 0644);
  EXPECT_EQ(errorText(run({path})), "fork/exec " + path + ": permission denied");
}

TEST_F(RunFiles, PathLookupSkipsWhatCannotRunAndRelativeEntries) {
  // The first directory holds a non-executable file of the same name; the
  // working directory (a relative PATH entry) holds one that must never run.
  std::filesystem::create_directories(dir_ + "/a");
  std::filesystem::create_directories(dir_ + "/b");
  write("a/tool", "#!/bin/sh\necho wrong\n", 0644);
  write("b/tool", "#!/bin/sh\necho \"$0 $1\"\n", 0755);
  write("tool", "#!/bin/sh\necho cwd\n", 0755);
  write("only-here", "#!/bin/sh\necho cwd\n", 0755);

  std::string oldPath = std::getenv("PATH");
  auto oldCwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  ::setenv("PATH", (".::" + dir_ + "/a:" + dir_ + "/b:" + oldPath).c_str(), 1);
  auto found = run({"tool", "x"});
  auto cwdOnly = run({"only-here"});
  ::setenv("PATH", oldPath.c_str(), 1);
  std::filesystem::current_path(oldCwd);

  EXPECT_EQ(errorText(found), "<ok>");
  EXPECT_EQ(outputOf(found), dir_ + "/b/tool x\n");  // argv[0] is the resolved path for the script
  EXPECT_EQ(errorText(cwdOnly), R"(exec: "only-here": executable file not found in $PATH)");
}

TEST(Run, CaptureModes) {
  // Alternate writes to both streams: Combined keeps their order.
  std::vector<std::string> argv = {"sh", "-c", "echo 1; echo 2 >&2; echo 3; echo 4 >&2"};
  EXPECT_EQ(outputOf(run(argv, {.capture = Capture::kCombined, .timeout = kNoLimit})),
            "1\n2\n3\n4\n");
  EXPECT_EQ(outputOf(run(argv, {.capture = Capture::kStdout, .timeout = kNoLimit})), "1\n3\n");
  auto none = run(argv, {.capture = Capture::kNone, .timeout = kNoLimit});
  EXPECT_EQ(outputOf(none), "");
  EXPECT_TRUE(none.has_value());
}

TEST(Run, StdinIsEmpty) {
  auto o = run({"wc", "-c"});
  EXPECT_EQ(outputOf(o), "0\n");
}

TEST(Run, OutputLargerThanThePipe) {
  auto o = run({"head", "-c", "3000000", "/dev/zero"},
               {.capture = Capture::kStdout, .timeout = kNoLimit});
  EXPECT_TRUE(o.has_value());
  EXPECT_EQ(outputOf(o).size(), 3000000u);
}

TEST(Run, LimitKillsTheWholeGroup) {
  // The child must have started the grandchild and named it before the limit
  // ends it: a machine too busy for that within 300 ms is given a longer limit.
  Result<std::string> o;
  pid_t grandchild = 0;
  for (std::chrono::milliseconds limit = 300ms;; limit *= 2) {
    auto start = Clock::now();
    o = run({"sh", "-c", "sleep 100 & echo $!; sleep 100"},
            {.capture = Capture::kCombined, .timeout = limit});
    EXPECT_LT(Clock::now() - start, limit + 3s);  // nobody waits for the sleeps
    grandchild = std::atoi(outputOf(o).c_str());
    if (grandchild > 0) break;
    ASSERT_LT(limit, 20s) << "the child never got to start the grandchild";
  }
  EXPECT_EQ(errorText(o), "signal: killed");
  EXPECT_TRUE(!o && o.error().is(ErrorKind::kTimedOut));
  EXPECT_TRUE(processGone(grandchild, 5s));
}

TEST(Run, LimitNotReachedLeavesTheResultAlone) {
  auto o = run({"sh", "-c", "echo done; exit 2"}, {.capture = Capture::kCombined, .timeout = 10s});
  EXPECT_EQ(outputOf(o), "done\n");
  EXPECT_EQ(errorText(o), "exit status 2");
}

TEST(Run, ChildExitDoesNotWaitForABackgroundGrandchild) {
  // The grandchild keeps the output pipe open; the run ends with the child.
  auto start = Clock::now();
  auto o = run({"sh", "-c", "sleep 100 & echo $$; exit 4"});
  auto took = Clock::now() - start;
  EXPECT_LT(took, 5s);
  EXPECT_EQ(errorText(o), "exit status 4");
  pid_t group = std::atoi(outputOf(o).c_str());
  ASSERT_GT(group, 0) << outputOf(o);
  ::kill(-group, SIGKILL);  // the child's group: only the leftover sleep is in it
}

TEST(Run, ChildStartsWithEmptySignalMaskAndDefaultDispositions) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  auto oldPipe = ::signal(SIGPIPE, SIG_IGN);
  auto oldHup = ::signal(SIGHUP, SIG_IGN);
  auto o = run({"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"});
  ::signal(SIGHUP, oldHup);
  ::signal(SIGPIPE, oldPipe);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);

  ASSERT_TRUE(o.has_value()) << errorText(o);
  std::istringstream lines(outputOf(o));
  std::string line;
  std::map<std::string, unsigned long long> masks;
  while (std::getline(lines, line)) {
    auto colon = line.find(':');
    masks[line.substr(0, colon)] = std::stoull(line.substr(colon + 1), nullptr, 16);
  }
  EXPECT_EQ(masks.at("SigBlk"), 0u);
  for (int sig : {SIGPIPE, SIGHUP, SIGINT, SIGTERM})
    EXPECT_EQ(masks.at("SigIgn") & (1ull << (sig - 1)), 0u) << "signal " << sig;
}

TEST(Run, NoDescriptorLeaks) {
  // Even a descriptor opened without close-on-exec stays out of the child.
  int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 3);
  auto o = run({"ls", "/proc/self/fd"}, {.capture = Capture::kStdout, .timeout = kNoLimit});
  ::close(stray);
  ASSERT_TRUE(o.has_value()) << errorText(o);
  // 0, 1, 2 and the directory ls itself is reading.
  EXPECT_EQ(outputOf(o), "0\n1\n2\n3\n");
}

TEST(Run, ManyConcurrentRuns) {
  constexpr int kThreads = 8, kRuns = 12;
  std::vector<std::vector<std::string>> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &results] {
      for (int i = 0; i < kRuns; ++i) {
        std::string word = std::to_string(t) + "-" + std::to_string(i);
        // Every other run also has a limit and exits non-zero, to mix the paths.
        auto o = i % 2 == 0 ? run({"echo", word})
                            : run({"sh", "-c", "echo $0; exit 5", word},
                                  {.capture = Capture::kCombined, .timeout = 20s});
        results[t].push_back(outputOf(o) + "|" + errorText(o));
      }
    });
  }
  for (auto& th : threads)
    th.join();
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(results[t].size(), static_cast<std::size_t>(kRuns));
    for (int i = 0; i < kRuns; ++i) {
      std::string word = std::to_string(t) + "-" + std::to_string(i);
      EXPECT_EQ(results[t][i], word + "\n|" + (i % 2 == 0 ? "<ok>" : "exit status 5"));
    }
  }
  // Every child was reaped: none of ours is left, zombie or not.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

}  // namespace
}  // namespace tarvo::cmd
