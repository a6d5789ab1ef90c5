// Buffer service settings (bufferConfig).
//
// Given names, kept as the gateway's interface spells them: ReadBufferConfig, WriteBufferConfig,
// readBufferRaw.
#pragma once

#include "common/error.hpp"
#include "common/yaml_tree.hpp"
#include "config/buffer.hpp"

namespace tarvo::helper {

// The file as a tree; no lock.
Result<yaml::Node> readBufferRaw();
// The file decoded; no lock.
Result<config::BufferConfig> ReadBufferConfig();
// Merges the record into the file under the settings lock, then restarts the
// buffer service: the write's error, or else the restart's. Performed by the
// executor where one is in use (exec_client.hpp); ...Here is the run itself.
Status WriteBufferConfig(const config::BufferConfig& cfg);
Status writeBufferConfigHere(const config::BufferConfig& cfg);

}  // namespace tarvo::helper
