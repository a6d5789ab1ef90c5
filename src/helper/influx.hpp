// Time-series database settings (influxConfig).
//
// Given names, kept as the gateway's interface spells them: ReadInfluxConfig, WriteInfluxConfig,
// readInfluxRaw.
#pragma once

#include "common/error.hpp"
#include "common/yaml_tree.hpp"
#include "config/influx.hpp"

namespace tarvo::helper {

// The file as a tree; no lock.
Result<yaml::Node> readInfluxRaw();
// The file decoded; no lock.
Result<config::InfluxConfig> ReadInfluxConfig();
// Merges the record into the file under the settings lock, then restarts the
// database service: the write's error, or else the restart's. Performed by the
// executor where one is in use (exec_client.hpp); ...Here is the run itself.
Status WriteInfluxConfig(const config::InfluxConfig& cfg);
Status writeInfluxConfigHere(const config::InfluxConfig& cfg);

}  // namespace tarvo::helper
