/*
 * Makes unit, settings and log names by plain concatenation under the directories from paths.cpp,
 * using the identifier as given.
 */
#include "config/services.hpp"

#include "config/paths.hpp"

namespace tarvo::config {

std::string logPath(const SiblingService& service) {
  return logDir() + "/" + std::string(service.log);
}

std::string opcuaUnit(std::string_view id) {
  return std::string(kOpcuaUnitPrefix) + std::string(id);
}

std::string opcuaSettingsBase(std::string_view id) {
  return std::string(kOpcuaSettingsPrefix) + std::string(id);
}

// For example, id "a1" gives settingsDir() + "/opcuaConfig_a1.yaml".
std::string opcuaSettingsPath(std::string_view id) {
  return settingsDir() + "/" + opcuaSettingsBase(id) + ".yaml";
}

std::string opcuaLogPath(std::string_view id) {
  return logDir() + "/opcuaLogs_" + std::string(id) + ".log";
}

}  // namespace tarvo::config
