// AMQP uplink settings (amqpConfig): reads and changes. The uplink service is
// not restarted by any of these.
//
// Given names, kept as the gateway's interface spells them: ReadAmqpConfig, SetAmqpId,
// SetAmqpVhost, WriteAmqpConfig, readAmqpRaw, updateAmqpConfig.
#pragma once

#include <functional>
#include <string>

#include "common/error.hpp"
#include "common/yaml_tree.hpp"
#include "config/amqp.hpp"

namespace tarvo::helper {

// The file as a tree; no lock.
Result<yaml::Node> readAmqpRaw();
// The file decoded; no lock.
Result<config::AMQPConfig> ReadAmqpConfig();
// Merges the record into the file under the settings lock.
Status WriteAmqpConfig(const config::AMQPConfig& cfg);
// Reads the record, lets mutate change it and writes it back, all in one hold
// of the settings lock. Performed in this process.
Status updateAmqpConfig(const std::function<void(config::AMQPConfig&)>& mutate);
// The gateway's identity at the portal, and the broker's virtual host.
Status SetAmqpId(const std::string& id);
Status SetAmqpVhost(const std::string& vhost);

// The writes above are performed by the executor where one is in use
// (exec_client.hpp); these are the runs themselves.
Status writeAmqpConfigHere(const config::AMQPConfig& cfg);
Status setAmqpIdHere(const std::string& id);
Status setAmqpVhostHere(const std::string& vhost);

}  // namespace tarvo::helper
