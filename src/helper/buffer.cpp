/*
 * Reads the buffer service's settings file and writes it through the executor, whose
 * WriteBufferSettings run lands in writeBufferConfigHere.
 */
#include "helper/buffer.hpp"

#include "helper/exec_client.hpp"
#include "helper/services.hpp"
#include "helper/settings.hpp"

namespace tarvo::helper {

Result<yaml::Node> readBufferRaw() {
  return readSettingsTree(config::kBufferService.settings);
}

Result<config::BufferConfig> ReadBufferConfig() {
  return readSettingsRecord<config::BufferConfig>(config::kBufferService.settings);
}

Status WriteBufferConfig(const config::BufferConfig& cfg) {
  return exec::perform<exec::WriteBufferSettings>({cfg});
}

Status writeBufferConfigHere(const config::BufferConfig& cfg) {
  // The restart is handed to mergeWriteRecord as its follow-up rather than called after it
  // returns.
  return mergeWriteRecord(config::kBufferService.settings, cfg, RestartBufferService);
}

}  // namespace tarvo::helper
