// Diagnostics run on the gateway itself: ping a host, look up a name, probe a
// time server. Fixed argument vectors, never a shell; the host is checked
// before anything runs.
//
// Given names, kept as the gateway's interface spells them: ExecuteCMD.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tarvo::helper {

// The whole of one diagnostic, tool included, is limited to this.
inline constexpr std::chrono::seconds kDiagnosticLimit{8};

// The time server probed when "ntp" gets no host: the setting NTP_PROBE_HOST
// (environment, or .env), else this.
inline constexpr std::string_view kDefaultNtpProbeHost = "pool.ntp.org";

// One or more ASCII letters, digits, "-", "." and ":", not beginning with "-".
bool isValidHost(std::string_view host);

// Runs the diagnostic `option` on host `arg` and answers what the tool printed
// (standard output and standard error together), also when it failed but
// printed something:
//   "ping"           ping -c 4 <host>
//   "dns", "domain"  nslookup <host>
//   "ntp"            ntpdig -q <host>, or ntpdate -u <host> without ntpdig;
//                    an empty host probes the default server
// Failures: "unknown command option: %s", "invalid host", "no NTP diagnostic
// tool found (expected ntpdig or ntpdate)", "command timed out" (the limit
// passed; the tool and everything it started are killed), "exec failed: %w"
// (failed and printed nothing).
Result<std::string> ExecuteCMD(std::string_view option, std::string_view arg);

// ExecuteCMD with another limit (tests).
Result<std::string> executeCMD(std::string_view option, std::string_view arg,
                               std::chrono::milliseconds limit);

}  // namespace tarvo::helper
