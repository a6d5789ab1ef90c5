#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "helper/services.hpp"

namespace tarvo::helper {
namespace {

// A stand-in sudo first on PATH: it records its arguments, one a line, and
// exits with the status held in a file next to it.
class Restart : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tarvo-restart-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::string sudo = dir_ + "/sudo";
    std::ofstream(sudo) << "#!/bin/sh\n"
                           "printf '%s\\n' \"$@\" > '"
                        << dir_
                        << "/argv'\n"
                           "echo 'sudo: a password is required' >&2\n"
                           "exit $(cat '"
                        << dir_ << "/status')\n";
    ::chmod(sudo.c_str(), 0755);
    oldPath_ = std::getenv("PATH");
    ::setenv("PATH", (dir_ + ":" + oldPath_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", oldPath_.c_str(), 1);
    std::filesystem::remove_all(dir_);
  }

  void answer(int status) { std::ofstream(dir_ + "/status") << status; }
  std::string argv() {
    std::ifstream in(dir_ + "/argv");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::string dir_, oldPath_;
};

TEST_F(Restart, RunsSystemctlThroughSudoAndReportsOnlyTheStatus) {
  struct Case {
    Status (*restart)();
    const char* unit;
  };
  for (const Case& c : {Case{RestartAmqpService, "tarvo-amqp.service"},
                        Case{RestartBufferService, "tarvo-buffer.service"},
                        Case{restartInfluxService, "tarvo-influx.service"}}) {
    SCOPED_TRACE(c.unit);
    answer(0);
    EXPECT_TRUE(c.restart().has_value());
    EXPECT_EQ(argv(), std::string("systemctl\nrestart\n") + c.unit + "\n");

    answer(1);
    Status refused = c.restart();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "exit status 1");  // the output stays out
  }
}

TEST_F(Restart, MissingSudo) {
  ::setenv("PATH", dir_.c_str(), 1);
  std::filesystem::remove(dir_ + "/sudo");
  Status s = RestartAmqpService();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), R"(exec: "sudo": executable file not found in $PATH)");
}

}  // namespace
}  // namespace tarvo::helper
