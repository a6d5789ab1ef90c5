#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "gateway_root.hpp"
#include "helper/services.hpp"
#include "matchers.hpp"

namespace tarvo::helper {
namespace {

// A stand-in sudo first on PATH: it records its arguments, one a line, and
// exits with the status held in a file next to it.
class Restart : public test::GatewayRoot {
 protected:
  void SetUp() override {
    GatewayRoot::SetUp();
    const std::string dir = root().string();
    standIn("sudo", "printf '%s\\n' \"$@\" > " + test::shellQuote(dir + "/argv") +
                        "\necho 'sudo: a password is required' >&2\nexit $(cat " +
                        test::shellQuote(dir + "/status") + ")");
  }

  void answer(int status) { test::put(root() / "status", std::to_string(status)); }
  std::string argv() { return test::slurp(root() / "argv"); }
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
    EXPECT_THAT(c.restart(), test::IsOk());
    EXPECT_EQ(argv(), std::string("systemctl\nrestart\n") + c.unit + "\n");

    answer(1);
    EXPECT_THAT(c.restart(), test::FailsWith("exit status 1"));  // the output stays out
  }
}

TEST_F(Restart, MissingSudo) {
  ::setenv("PATH", binDir().c_str(), 1);
  std::filesystem::remove(binDir() / "sudo");
  EXPECT_THAT(RestartAmqpService(),
              test::FailsWith(R"(exec: "sudo": executable file not found in $PATH)"));
}

}  // namespace
}  // namespace tarvo::helper
