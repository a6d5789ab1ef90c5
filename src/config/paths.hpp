// Fixed locations on the gateway. Tests move the whole tree under a prefix of
// their own so that nothing they do reaches the host's real files.
//
// Given names, kept as the gateway's interface spells them: distDir.
#pragma once

#include <string>

namespace tarvo::config {

std::string settingsDir();  // /etc/tarvo-gateway
std::string logDir();       // /var/log
std::string stateDir();     // /var/lib/tarvo-gateway
std::string distDir();      // /var/www/tarvo-gateway/dist
// The executor's socket, where the service manager listens for it.
std::string executorSocket();  // /run/tarvo-webapi/executor.sock
// The socket of the unit that makes the executor's whole-system changes.
std::string systemSocket();  // /run/tarvo-webapi/system.sock
// The guarded network change under way or last made, kept by the executor
// (root only); it lives as long as the system runs, like the connection
// manager's checkpoint it names.
std::string networkChangeFile();  // /run/tarvo-webapi/network-change.json
// The service's settings, which .env in stateDir() links to.
std::string settingsEnvFile();  // /etc/tarvo-gateway/webapi.env
// The encrypted listener's certificate chain and its private key (PEM).
std::string tlsCertificateFile();  // /etc/tarvo-gateway/webapi-tls.crt
std::string tlsKeyFile();          // /etc/tarvo-gateway/webapi-tls.key

std::string procNetRoute();   // /proc/net/route, the kernel's IPv4 routing table
std::string ntpsecConf();     // /etc/ntpsec/ntp.conf
std::string ntpConf();        // /etc/ntp.conf
std::string timesyncdConf();  // /etc/systemd/timesyncd.conf

// While no administrator account exists: the one-time setup code (root's alone)
// and where it is shown to whoever is at the device or logged in on it: the
// local console's banner (read by agetty) and the message of the day (read by
// pam_motd; /run, so that nothing of it outlives a reboot unasked).
std::string setupCodeFile();  // /var/lib/tarvo-gateway/setup.code
std::string issueBanner();    // /etc/issue.d/tarvo-webapi-setup.issue
std::string motdBanner();     // /run/motd.d/tarvo-webapi-setup

namespace testing {
// Prefix for every path above ("" restores the real ones). Not for concurrent
// use: set it before the code under test runs.
void setRoot(std::string prefix);
}  // namespace testing

}  // namespace tarvo::config
