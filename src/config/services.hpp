// The gateway's singleton sibling services: one row each, the only place their
// unit, settings file and log file are named.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace tarvo::config {

struct SiblingService {
  std::string_view unit;      // systemd unit
  std::string_view settings;  // base name of its settings file in settingsDir()
  std::string_view log;       // its log file in logDir(); empty when none is read
  std::string_view name;      // how routes and answers name it
};

inline constexpr SiblingService kAmqpService{"tarvo-amqp.service", "amqpConfig", "amqpLogs.log",
                                             "amqp"};
inline constexpr SiblingService kBufferService{"tarvo-buffer.service", "bufferConfig",
                                               "bufferLogs.log", "buffer"};
inline constexpr SiblingService kInfluxService{"tarvo-influx.service", "influxConfig", "",
                                               "influx"};
inline constexpr std::array<const SiblingService*, 3> kSiblingServices = {
    &kAmqpService, &kBufferService, &kInfluxService};

// The service's log file: logDir() + "/" + log.
std::string logPath(const SiblingService& service);

// OPC UA connector instances, any number of them: each identifier names a unit
// of one template, a settings file and a log file. Identifiers are checked
// before any of these names is made from them.
inline constexpr std::string_view kOpcuaSettingsPrefix = "opcuaConfig_";
std::string opcuaUnit(std::string_view id);  // tarvo-opcua@<id>
inline constexpr std::string_view kOpcuaUnitPrefix = "tarvo-opcua@";
std::string opcuaSettingsBase(std::string_view id);  // opcuaConfig_<id>
std::string opcuaSettingsPath(std::string_view id);  // settingsDir() + "/opcuaConfig_<id>.yaml"
std::string opcuaLogPath(std::string_view id);       // logDir() + "/opcuaLogs_<id>.log"

}  // namespace tarvo::config
