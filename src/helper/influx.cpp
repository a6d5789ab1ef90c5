/*
 * Reads the time-series database's settings file directly in this process, but sends each write as
 * an operation for the executor to run.
 */
#include "helper/influx.hpp"

#include "helper/exec_client.hpp"
#include "helper/services.hpp"
#include "helper/settings.hpp"

namespace tarvo::helper {

Result<yaml::Node> readInfluxRaw() {
  return readSettingsTree(config::kInfluxService.settings);
}

Result<config::InfluxConfig> ReadInfluxConfig() {
  return readSettingsRecord<config::InfluxConfig>(config::kInfluxService.settings);
}

Status WriteInfluxConfig(const config::InfluxConfig& cfg) {
  return exec::perform<exec::WriteInfluxSettings>({cfg});
}

Status writeInfluxConfigHere(const config::InfluxConfig& cfg) {
  // restartInfluxService is handed to mergeWriteRecord as the step that follows the merged write.
  return mergeWriteRecord(config::kInfluxService.settings, cfg, restartInfluxService);
}

}  // namespace tarvo::helper
