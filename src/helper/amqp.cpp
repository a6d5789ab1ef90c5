#include "helper/amqp.hpp"

#include "helper/settings.hpp"

namespace tarvo::helper {
namespace {
constexpr std::string_view kBase = "amqpConfig";
}

Result<yaml::Node> readAmqpRaw() {
  auto file = readSettings(kBase);
  if (!file) return fail(file.error());
  return std::move(file->tree);
}

Result<config::AMQPConfig> ReadAmqpConfig() {
  auto tree = readAmqpRaw();
  if (!tree) return fail(tree.error());
  return decodeSettings<config::AMQPConfig>(*tree);
}

Status WriteAmqpConfig(const config::AMQPConfig& cfg) {
  return mergeWriteRecord(kBase, cfg);
}

Status updateAmqpConfig(const std::function<void(config::AMQPConfig&)>& mutate) {
  return updateSettings<config::AMQPConfig>(kBase, mutate);
}

Status SetAmqpId(const std::string& id) {
  return updateAmqpConfig([&](config::AMQPConfig& c) { c.GatewayUID = id; });
}

Status SetAmqpVhost(const std::string& vhost) {
  return updateAmqpConfig([&](config::AMQPConfig& c) { c.URL.AMQP_VHOST = vhost; });
}

}  // namespace tarvo::helper
