// One step of a fixed list of host commands: the mode switches, the software
// update and the log clean-up run such lists, one step after the other.
//
// Given names, kept as the gateway's interface spells them: step and its fields.
#pragma once

#include <string>
#include <vector>

namespace tarvo::config {

struct step {
  std::string desc;              // names the step in error texts
  std::vector<std::string> cmd;  // argument vector, program first
};

}  // namespace tarvo::config
