// The service started directly runs its host operations in an executor child
// of its own, and outlives it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "harness.hpp"
#include "wait.hpp"

namespace {

using namespace itest;
using namespace std::chrono_literals;
using tarvo::test::waitFor;
namespace fs = std::filesystem;

// The children of a process that run the executor program.
std::vector<pid_t> executorChildren(pid_t parent) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(it->path() / "stat");
    std::string line;
    std::getline(stat, line);
    // "pid (comm) state ppid ...": the name may hold blanks, the last ")" ends it.
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid != parent || state == "Z") continue;
    const fs::path exe = fs::read_symlink(it->path() / "exe", ec);
    if (!ec && exe.filename() == "tarvo-webapi-executor") found.push_back(std::stoi(name));
    ec.clear();
  }
  return found;
}

TEST_F(GatewayTest, HostOperationsRunInAnExecutorChildThatIsStartedAgainAfterItsEnd) {
  ASSERT_TRUE(gw.start()) << gw.stderrText();
  const std::string token = loginToken();
  auto storage = [&] {
    return http("GET", "/api/v2/system/storage", {{"Authorization", "Bearer " + token}});
  };
  const std::vector<pid_t> first = executorChildren(gw.pid());
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(storage().status, 200);
  gw.fake("df", "echo '/dev/sda1 100 42 58 42% /'");
  EXPECT_EQ(storage().body, R"({"message":"42%"})");

  ASSERT_EQ(::kill(first[0], SIGKILL), 0);
  // A request that meets the end may fail; the next ones start a new executor.
  EXPECT_TRUE(waitFor([&] { return storage().status == 200; }, 10s));
  EXPECT_EQ(storage().body, R"({"message":"42%"})");
  const std::vector<pid_t> second = executorChildren(gw.pid());
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second[0], first[0]);
  EXPECT_TRUE(gw.running());
}

}  // namespace
