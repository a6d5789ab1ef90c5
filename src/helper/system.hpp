// Operating mode and host upkeep: the mode switches and the mode check, the
// versions of the gateway packages and their update, the disk usage, the log
// clean-up and the reboot.
//
// Given names, kept as the gateway's interface spells them: CleanUpLogsHelper,
// CurrentStorageUsageHelper, ModeCheck, RestartSystem, TarvoLocalStart, TarvoLogin,
// TarvoOnlineStart, UpdateGateway, currentFromApt, latestFromApt.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace tarvo::helper {

// ---- Operating mode ----

// Settings of the time-series database's install step, read from the
// environment (.env can supply them) at each local switch: the origin (scheme
// and host) that serves /install_influx.sh, and the script's expected SHA-256
// digest in hexadecimal. Without a digest the install step fails before
// anything is downloaded: an unverified script is never run.
inline constexpr const char* kInstallOriginSetting = "INFLUX_INSTALL_ORIGIN";
inline constexpr const char* kInstallDigestSetting = "INFLUX_INSTALL_SHA256";

// Local mode: the package lists updated, buffer and uplink disabled and
// stopped, the time-series database installed afresh and enabled and started.
// Online mode: the time-series database disabled and stopped, buffer and
// uplink enabled and started. Each step has its bound of kStepLimit, but for
// the install, which has 15 minutes; the error is that of runSteps. Install
// settings that are missing or no digest fail the local switch with the
// install step's error before any step runs.
//
// One switch or update runs at a time in this process; another one waits for
// it. Both drive the package manager, and the update ends by restarting this
// service, which would cut a switch off half-way.
Status TarvoLocalStart();
Status TarvoOnlineStart();
// The mode switches, the update, the log clean-up and the reboot are
// performed by the executor where one is in use (exec_client.hpp); these are
// the runs themselves.
Status tarvoLocalStartHere();
Status tarvoOnlineStartHere();

// True when the buffer service is active. `systemctl is-active` fails for a
// unit that is not active, so a stopped buffer service gives the error
// "systemctl check: exit status 3\ninactive\n" rather than false.
Result<bool> ModeCheck();

// ---- Package versions and update ----

inline constexpr std::string_view kGatewayPackage = "tarvo-gateway";
inline constexpr std::string_view kWebappPackage = "tarvo-gateway-webapp";

// The installed and the candidate version of a package, from `apt-cache
// policy <pkg>` (5 s). Errors: "apt-cache policy: <runner's error>", those of
// versionFromPolicy.
Result<std::string> currentFromApt(std::string_view pkg);
Result<std::string> latestFromApt(std::string_view pkg);

enum class AptField {
  kInstalled,  // "Installed:" / "Installiert:"
  kCandidate,  // "Candidate:" / "Installationskandidat:"
};

// The version that `apt-cache policy` output gives in the field, English or
// German: the first trimmed line that begins with the field's name decides.
// Its rest, trimmed, is the version; empty or its own language's marker
// ("(none)", "(keine)") gives "no candidate version for <pkg>" (kind
// kNoVersion). No such line: "candidate version not found". A line of 64 KiB
// or more ends the reading (LineScanner).
Result<std::string> versionFromPolicy(std::string_view output, std::string_view pkg,
                                      AptField field);

// Updates the package lists, installs both packages and restarts this
// service, each step under 120 s. A failing step ends it with
// "<desc>: <cause>\n<output>". The restart normally ends this process before
// the call returns. Waits for a running switch or update first.
Status UpdateGateway();
Status updateGatewayHere();

// ---- Storage, log clean-up, reboot ----

// The use percentage of the file system holding the working directory, from
// `df -k .` (5 s): usageFromDf of its output. Failure: "storage check failed:
// <cause>\n<output>". Performed by the executor where one is in use
// (exec_client.hpp); storageUsageHere is the run itself.
Result<std::string> CurrentStorageUsageHelper();
Result<std::string> storageUsageHere();

// The use figure of `df` output: the first trimmed line holding a "/" decides;
// its first piece between single blanks that holds a "%", or "N.A." when it
// has none or no line holds a "/".
std::string usageFromDf(std::string_view output);

// Removes every log of the gateway's services and of the system under the log
// directory, each with `sudo rm -r <path>` as one step "rm Logs", then reboots
// the host (also when nothing matched). Entries in subdirectories are removed
// by their own full path. A walk error ends it before any removal, a failed
// removal before the reboot. True when everything ran.
Result<bool> CleanUpLogsHelper();
Result<bool> cleanUpLogsHere();

// True for the base names the clean-up removes: those starting with
// opcuaLogs, amqpLogs, alarmLogs, bufferLogs, syslog or daemon.log.
bool isLogToClean(std::string_view name);

// The full paths of the entries below `dir` (not directories; symbolic links
// are not followed) whose base names isLogToClean, depth first, each
// directory's entries in byte order of their names. A directory that cannot
// be read ends the walk with its error ("open <path>: permission denied").
Result<std::vector<std::string>> logsToClean(const std::string& dir);

// `reboot now` (3 s, output discarded); the runner's error.
Status RestartSystem();
Status restartSystemHere();

// ---- Sign-in at a given portal ----

// Signs in at the portal `url` (an origin, used as given; only http and https
// are sent) and, when it answers below 400 with a sign-in answer, makes it the
// current portal (TarvoBaseURL). The token; errors of givenPortalToken, the
// client's, or the read error of the answer.
Result<std::string> TarvoLogin(std::string_view url, std::string_view username,
                               std::string_view password);

}  // namespace tarvo::helper
