// Runs host programs with an argument vector, never through a shell (callers that
// need one pass "bash", "-c" and a fixed line themselves).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace tarvo::cmd {

enum class Capture {
  kStdout,    // standard output alone; standard error is discarded
  kCombined,  // standard output and standard error interleaved in one text
  kNone,      // nothing is collected; both go to /dev/null
};

// Without a limit the call waits as long as the program runs.
inline constexpr std::nullopt_t kNoLimit = std::nullopt;

// Name both members when using designated initializers (-Wextra warns about a
// missing one): {.capture = Capture::kStdout, .timeout = std::chrono::seconds(5)}
// or {.capture = Capture::kCombined, .timeout = kNoLimit}.
struct Options {
  Capture capture = Capture::kCombined;
  // When it passes, the program's whole process group is killed and the run
  // fails with "signal: killed" (kind kTimedOut).
  std::optional<std::chrono::milliseconds> timeout = kNoLimit;
};

// Safe from any number of threads at once. The program is looked up on PATH
// (unless it contains a "/"), inherits the environment, runs in a process group
// of its own, and the whole group is killed when the time limit passes.
//
// The result is what was collected. A failed run's error keeps what was
// collected until then as its output(); its texts and kinds:
//   "exit status N"                                   kExitStatus
//   "signal: killed", "signal: terminated", ...       kSignal
//   "signal: killed" when killed at the time limit    kTimedOut
//   exec: "prog": executable file not found in $PATH  kNotFound
Result<std::string> run(const std::vector<std::string>& argv, const Options& options = {});

// The file run() would start for this program name: a name with a "/" as it
// stands, any other the first executable file of that name in the absolute
// directories of PATH. Fails with the not-found text above (kNotFound).
Result<std::string> lookPath(const std::string& name);

}  // namespace tarvo::cmd
