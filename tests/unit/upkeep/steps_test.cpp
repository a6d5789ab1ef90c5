// The step runner: order, failure text, bound.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "config/step.hpp"
#include "gateway_root.hpp"
#include "helper/steps.hpp"
#include "matchers.hpp"
#include "wait.hpp"

namespace tarvo::helper {
namespace {

using namespace std::chrono_literals;
using test::FailsWith;
using test::FailsWithKind;
using test::IsOk;

class Steps : public test::GatewayRoot {
 protected:
  // A step that appends its name to the trace file.
  config::step mark(const std::string& name) {
    return {name, {"sh", "-c", "echo " + name + " >> " + test::shellQuote(trace())}};
  }
  std::string trace() const { return (root() / "trace").string(); }
  std::string traced() const { return test::slurp(trace()); }
};

TEST_F(Steps, AllRunInOrder) {
  EXPECT_THAT(runSteps({mark("one"), mark("two"), mark("three")}), IsOk());
  EXPECT_EQ(traced(), "one\ntwo\nthree\n");
  EXPECT_THAT(runSteps({}), IsOk());
}

TEST_F(Steps, FirstFailureEndsTheRunWithItsOutput) {
  const config::step failing{
      "stop buffer", {"sh", "-c", "echo to stdout; echo to stderr >&2; echo again; exit 3"}};
  auto st = runSteps({mark("one"), failing, mark("three")});
  EXPECT_THAT(st, FailsWith("stop buffer failed: exit status 3\nto stdout\nto stderr\nagain\n"));
  EXPECT_THAT(st, FailsWithKind(ErrorKind::kExitStatus));
  EXPECT_EQ(traced(), "one\n");

  EXPECT_THAT(runSteps({{"silent", {"false"}}, mark("two")}),
              FailsWith("silent failed: exit status 1\n"));
  EXPECT_THAT(runSteps({{"gone", {"no-such-program-here"}}, mark("two")}),
              FailsWith("gone failed: exec: \"no-such-program-here\": executable file not found "
                        "in $PATH\n"));
  EXPECT_THAT(runSteps({{"empty", {}}}), FailsWith("empty failed: exec: no command\n"));
  EXPECT_EQ(traced(), "one\n");
}

TEST_F(Steps, AnotherSeparator) {
  EXPECT_THAT(runStepsWithin({{"apt update", {"sh", "-c", "echo E: locked; exit 100"}}}, 5s, ": "),
              FailsWith("apt update: exit status 100\nE: locked\n"));
}

// A step still running at its bound is killed together with what it started;
// the run does not wait for them, and the next step does not run.
TEST_F(Steps, BoundKillsTheStepAndItsChildren) {
  const std::string pidFile = (root() / "pid").string();
  const config::step slow{
      "slow",
      {"sh", "-c", "sleep 60 & echo $! > " + test::shellQuote(pidFile) + "; echo started; wait"}};
  // The step must have started its child and said so before the bound ends
  // it: a machine too busy for that within 300 ms is given a longer bound.
  Status st;
  for (std::chrono::milliseconds bound = 300ms;; bound *= 2) {
    const auto began = std::chrono::steady_clock::now();
    st = runStepsWithin({slow, mark("after")}, bound);
    EXPECT_LT(std::chrono::steady_clock::now() - began, bound + 30s);
    if (!st && st.error().output() == "started\n") break;
    ASSERT_LT(bound, 20s) << "the step never got to start its child";
  }
  EXPECT_THAT(st, FailsWith("slow failed: signal: killed\nstarted\n"));
  EXPECT_THAT(st, FailsWithKind(ErrorKind::kTimedOut));
  EXPECT_EQ(traced(), "");
  // Ended: gone, or a zombie left for whoever adopted it to reap.
  const std::string stat = "/proc/" + std::to_string(std::stoi(test::slurp(pidFile))) + "/stat";
  EXPECT_TRUE(test::waitFor([&] {
    const std::string s = test::slurp(stat);
    const auto paren = s.rfind(')');
    return s.empty() || (paren != std::string::npos && s.compare(paren, 4, ") Z ") == 0);
  }));
}

}  // namespace
}  // namespace tarvo::helper
