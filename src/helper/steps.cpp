/*
 * Runs each step's command in order under a time bound, with output and errors collected together,
 * and turns the first failure into an error naming the step and carrying what the command printed.
 */
#include "helper/steps.hpp"

#include "common/command.hpp"

namespace tarvo::helper {

Error commandError(std::string_view context, Error cause) {
  const std::string output = "\n" + cause.output();
  return Error::wrap(context, std::move(cause), output);
}

Status runSteps(const std::vector<config::step>& steps) {
  return runStepsWithin(steps, kStepLimit);
}

Status runStepsWithin(const std::vector<config::step>& steps, std::chrono::milliseconds limit,
                      std::string_view separator) {
  for (const config::step& s : steps) {
    auto out = cmd::run(s.cmd, {.capture = cmd::Capture::kCombined, .timeout = limit});
    if (!out) return fail(commandError(s.desc + std::string(separator), std::move(out.error())));
  }
  return {};
}

}  // namespace tarvo::helper
