// Step lists: fixed host commands run one after the other, stopping at the
// first failure. The mode switches, the software update and the log clean-up
// are such lists.
//
// Given names, kept as the gateway's interface spells them: runSteps.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "config/step.hpp"

namespace tarvo::helper {

// The bound of every step that runSteps runs.
inline constexpr std::chrono::seconds kStepLimit{5};

// The error of a failed host command, followed by what it printed:
// "<context><cause>\n<output>". The cause stays wrapped.
Error commandError(std::string_view context, Error cause);

// Runs the steps in order, each under kStepLimit with standard output and
// standard error collected together. The first step that cannot start, exits
// with a status other than 0 or is killed at its bound (its whole process
// group with it) ends the run with "<desc> failed: <cause>\n<output>"; later
// steps do not run, earlier ones are not undone.
Status runSteps(const std::vector<config::step>& steps);

// The same with another bound, and `separator` between the step's desc and the
// cause in place of " failed: ".
Status runStepsWithin(const std::vector<config::step>& steps, std::chrono::milliseconds limit,
                      std::string_view separator = " failed: ");

}  // namespace tarvo::helper
