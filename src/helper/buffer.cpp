#include "helper/buffer.hpp"

#include "helper/services.hpp"
#include "helper/settings.hpp"

namespace tarvo::helper {
namespace {
constexpr std::string_view kBase = "bufferConfig";
}

Result<yaml::Node> readBufferRaw() {
  auto file = readSettings(kBase);
  if (!file) return fail(file.error());
  return std::move(file->tree);
}

Result<config::BufferConfig> ReadBufferConfig() {
  auto tree = readBufferRaw();
  if (!tree) return fail(tree.error());
  return decodeSettings<config::BufferConfig>(*tree);
}

Status WriteBufferConfig(const config::BufferConfig& cfg) {
  return mergeWriteRecord(kBase, cfg, RestartBufferService);
}

}  // namespace tarvo::helper
