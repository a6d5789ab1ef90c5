/*
 * Reads and writes the AMQP uplink's settings file, whose path kBase takes from the service table.
 * The public write and set functions hand their arguments to the executor through exec::perform.
 * The executor's WriteAmqpSettings and SetAmqpValue operations call back into the ...Here
 * functions, which do the work through the shared settings helpers.
 */
#include "helper/amqp.hpp"

#include "config/services.hpp"
#include "helper/exec_client.hpp"
#include "helper/settings.hpp"

namespace tarvo::helper {
namespace {
constexpr std::string_view kBase = config::kAmqpService.settings;
}

Result<yaml::Node> readAmqpRaw() {
  return readSettingsTree(kBase);
}

Result<config::AMQPConfig> ReadAmqpConfig() {
  return readSettingsRecord<config::AMQPConfig>(kBase);
}

Status WriteAmqpConfig(const config::AMQPConfig& cfg) {
  return exec::perform<exec::WriteAmqpSettings>({cfg});
}

Status writeAmqpConfigHere(const config::AMQPConfig& cfg) {
  return mergeWriteRecord(kBase, cfg);
}

Status updateAmqpConfig(const std::function<void(config::AMQPConfig&)>& mutate) {
  return updateSettings<config::AMQPConfig>(kBase, mutate);
}

Status SetAmqpId(const std::string& id) {
  return exec::perform<exec::SetAmqpValue>({exec::AmqpValue::kGatewayId, id});
}

Status SetAmqpVhost(const std::string& vhost) {
  return exec::perform<exec::SetAmqpValue>({exec::AmqpValue::kVhost, vhost});
}

// Only GatewayUID is changed; every other field keeps the value just read from the file.
Status setAmqpIdHere(const std::string& id) {
  return updateAmqpConfig([&](config::AMQPConfig& c) { c.GatewayUID = id; });
}

Status setAmqpVhostHere(const std::string& vhost) {
  return updateAmqpConfig([&](config::AMQPConfig& c) { c.URL.AMQP_VHOST = vhost; });
}

}  // namespace tarvo::helper
