// The gateway's singleton sibling services: one row each, the only place their
// unit, settings file and log file are named.
#pragma once

#include <string>
#include <string_view>

namespace tarvo::config {

struct SiblingService {
  std::string_view unit;      // systemd unit
  std::string_view settings;  // base name of its settings file in settingsDir()
  std::string_view log;       // its log file in logDir(); empty when none is read
};

inline constexpr SiblingService kAmqpService{"tarvo-amqp.service", "amqpConfig", "amqpLogs.log"};
inline constexpr SiblingService kBufferService{"tarvo-buffer.service", "bufferConfig",
                                               "bufferLogs.log"};
inline constexpr SiblingService kInfluxService{"tarvo-influx.service", "influxConfig", ""};

// The service's log file: logDir() + "/" + log.
std::string logPath(const SiblingService& service);

}  // namespace tarvo::config
