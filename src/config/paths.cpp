/*
 * Builds each fixed gateway path by putting one shared prefix in front of a fixed suffix. The
 * prefix is empty unless a test sets it, so by default every function returns the real absolute
 * host path. Files under the settings or state directory are built from settingsDir() or
 * stateDir(), so the prefix is added once. Paths are rebuilt on every call, so a new prefix
 * applies to every call made after it is set.
 */
#include "config/paths.hpp"

#include <utility>

namespace tarvo::config {
namespace {
// A function-local static is initialised on first use, so it is ready even when called during
// another file's static initialisation.
std::string& root() {
  static std::string prefix;
  return prefix;
}
}  // namespace

std::string settingsDir() {
  return root() + "/etc/tarvo-gateway";
}
std::string logDir() {
  return root() + "/var/log";
}
std::string stateDir() {
  return root() + "/var/lib/tarvo-gateway";
}
std::string distDir() {
  return root() + "/var/www/tarvo-gateway/dist";
}
std::string executorSocket() {
  return root() + "/run/tarvo-webapi/executor.sock";
}
std::string systemSocket() {
  return root() + "/run/tarvo-webapi/system.sock";
}
std::string networkChangeFile() {
  return root() + "/run/tarvo-webapi/network-change.json";
}
std::string settingsEnvFile() {
  return settingsDir() + "/webapi.env";
}
std::string tlsCertificateFile() {
  return settingsDir() + "/webapi-tls.crt";
}
std::string tlsKeyFile() {
  return settingsDir() + "/webapi-tls.key";
}

std::string procNetRoute() {
  return root() + "/proc/net/route";
}
std::string ntpsecConf() {
  return root() + "/etc/ntpsec/ntp.conf";
}
std::string ntpConf() {
  return root() + "/etc/ntp.conf";
}
std::string timesyncdConf() {
  return root() + "/etc/systemd/timesyncd.conf";
}

std::string setupCodeFile() {
  return stateDir() + "/setup.code";
}
std::string issueBanner() {
  return root() + "/etc/issue.d/tarvo-webapi-setup.issue";
}
std::string motdBanner() {
  return root() + "/run/motd.d/tarvo-webapi-setup";
}

namespace testing {
// The prefix is used exactly as given: setRoot("/tmp/t") makes settingsEnvFile() return
// "/tmp/t/etc/tarvo-gateway/webapi.env".
void setRoot(std::string prefix) {
  root() = std::move(prefix);
}
}  // namespace testing

}  // namespace tarvo::config
