// What the service manager says about one of the gateway's units: the sibling
// services and every OPC UA connector instance, as the overview shows them.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "common/record.hpp"

namespace tarvo::config {

struct UnitHealth {
  std::string service{};         // "amqp", "buffer", "influx" or "opcua"
  std::string id{};              // the connector's identifier; empty for the others
  std::string unit{};            // the unit's full name, "tarvo-opcua@3.service"
  bool found = false;            // false: the service manager knows no such unit
  std::string activeState{};     // "active", "inactive", "failed", "activating", ...
  std::string subState{};        // "running", "dead", "auto-restart", ...
  std::int64_t since = 0;        // when it entered that state, Unix seconds; 0 unknown
  bool enabled = false;          // starts with the host
  std::string unitFileState{};   // "enabled", "disabled", "static", ... as told
  std::string result{};          // how its last run ended: "success", "exit-code", ...
  std::string exitCode{};        // the main process's end: "exited", "killed", "dumped", ""
  std::int64_t exitStatus = 0;   // its exit status, or the signal's number
  std::int64_t lastFailure = 0;  // when that failed run ended; 0 when it did not fail
  std::int64_t restarts = 0;     // automatic restarts since the last start asked for

  static constexpr auto fields() {
    return std::tuple{record::field("service", &UnitHealth::service),
                      record::field("id", &UnitHealth::id),
                      record::field("unit", &UnitHealth::unit),
                      record::field("found", &UnitHealth::found),
                      record::field("activeState", &UnitHealth::activeState),
                      record::field("subState", &UnitHealth::subState),
                      record::field("since", &UnitHealth::since),
                      record::field("enabled", &UnitHealth::enabled),
                      record::field("unitFileState", &UnitHealth::unitFileState),
                      record::field("result", &UnitHealth::result),
                      record::field("exitCode", &UnitHealth::exitCode),
                      record::field("exitStatus", &UnitHealth::exitStatus),
                      record::field("lastFailure", &UnitHealth::lastFailure),
                      record::field("restarts", &UnitHealth::restarts)};
  }
};

}  // namespace tarvo::config
