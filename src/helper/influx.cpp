#include "helper/influx.hpp"

#include "helper/services.hpp"
#include "helper/settings.hpp"

namespace tarvo::helper {
namespace {
constexpr std::string_view kBase = "influxConfig";
}

Result<yaml::Node> readInfluxRaw() {
  auto file = readSettings(kBase);
  if (!file) return fail(file.error());
  return std::move(file->tree);
}

Result<config::InfluxConfig> ReadInfluxConfig() {
  auto tree = readInfluxRaw();
  if (!tree) return fail(tree.error());
  return decodeSettings<config::InfluxConfig>(*tree);
}

Status WriteInfluxConfig(const config::InfluxConfig& cfg) {
  return mergeWriteRecord(kBase, cfg, restartInfluxService);
}

}  // namespace tarvo::helper
