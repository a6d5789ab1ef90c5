#include "helper/system.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include "common/command.hpp"
#include "common/file.hpp"
#include "common/text.hpp"
#include "config/paths.hpp"
#include "config/services.hpp"
#include "config/step.hpp"
#include "helper/exec_client.hpp"
#include "helper/steps.hpp"
#include "helper/trv_gateway.hpp"
#include "helper/verified_script.hpp"

namespace tarvo::helper {
namespace {

using namespace std::chrono_literals;

// Held by a mode switch or an update for its whole run.
std::mutex& hostChangeMutex() {
  static std::mutex mu;
  return mu;
}

config::step shellStep(std::string desc, std::string line) {
  return {std::move(desc), {"bash", "-c", std::move(line)}};
}

std::string disableAndStop(std::string_view unit) {
  const std::string u(unit);
  return "sudo systemctl disable " + u + " && sudo systemctl stop " + u;
}

std::string enableAndStart(std::string_view unit) {
  const std::string u(unit);
  return "sudo systemctl enable " + u + " && sudo systemctl start " + u;
}

// The install step downloads the time-series database's install script and
// runs it, and the script installs the database with the package manager:
// fetching its packages over the gateway's uplink (often a slow plant or
// cellular link, where some 100 MB take several minutes) and unpacking them
// with dpkg on the gateway's flash. Killed in the middle of dpkg, it leaves the
// package database interrupted, and every later apt run, the software update
// included, refuses to work until someone repairs it by hand. The bound is
// there only to end a script that hangs, so it leaves an install that is
// merely slow the time to finish: 15 minutes.
constexpr std::chrono::minutes kInstallLimit{15};

// What the install step needs from the settings: where the script comes from
// and the digest it must have.
struct InstallSettings {
  std::string origin;
  std::string digest;
};

// The install settings, or the error of the install step when they cannot let
// it succeed. Read before the switch runs anything: a switch whose install
// step cannot succeed would otherwise stop the buffer and the uplink first
// and leave the gateway with neither mode's services running.
Result<InstallSettings> installSettings() {
  constexpr std::string_view kDesc = "install influx failed: ";
  const char* origin = std::getenv(kInstallOriginSetting);
  const char* digest = std::getenv(kInstallDigestSetting);
  if (digest == nullptr || *digest == '\0') {
    return fail(commandError(
        kDesc, Error(std::string(kInstallDigestSetting) +
                     " is not set, and an install script is only run after its digest has been "
                     "checked")));
  }
  if (!isSha256Hex(digest)) {
    return fail(commandError(kDesc, Error(std::string(kInstallDigestSetting) +
                                          " is not a SHA-256 digest (64 hexadecimal digits)")));
  }
  if (origin == nullptr || *origin == '\0')
    return fail(commandError(kDesc, Error(std::string(kInstallOriginSetting) + " is not set")));
  return InstallSettings{origin, digest};
}

// Downloads the install script of the time-series database, checks it against
// the configured digest and runs it, as one step under one bound.
Status installInflux(const InstallSettings& settings) {
  auto ran =
      runVerifiedScript(settings.origin + "/install_influx.sh", settings.digest, kInstallLimit);
  if (!ran) return fail(commandError("install influx failed: ", std::move(ran.error())));
  return {};
}

}  // namespace

// ---- Operating mode ----

Status TarvoLocalStart() {
  return exec::perform<exec::SwitchMode>({exec::Mode::kLocal});
}

Status TarvoOnlineStart() {
  return exec::perform<exec::SwitchMode>({exec::Mode::kOnline});
}

Status tarvoLocalStartHere() {
  const std::vector<config::step> before = {
      shellStep("update repos", "sudo apt update"),
      shellStep("stop buffer", disableAndStop(config::kBufferService.unit)),
      shellStep("stop amqp", disableAndStop(config::kAmqpService.unit)),
  };
  const std::vector<config::step> after = {
      shellStep("start influx", enableAndStart(config::kInfluxService.unit)),
  };
  auto install = installSettings();
  if (!install) return fail(std::move(install.error()));
  std::lock_guard lock(hostChangeMutex());
  if (Status st = runSteps(before); !st) return st;
  if (Status st = installInflux(*install); !st) return st;
  return runSteps(after);
}

Status tarvoOnlineStartHere() {
  const std::vector<config::step> steps = {
      shellStep("stop influx", disableAndStop(config::kInfluxService.unit)),
      shellStep("start buffer", enableAndStart(config::kBufferService.unit)),
      shellStep("start amqp", enableAndStart(config::kAmqpService.unit)),
  };
  std::lock_guard lock(hostChangeMutex());
  return runSteps(steps);
}

Result<bool> ModeCheck() {
  auto out = cmd::run({"systemctl", "is-active", std::string(config::kBufferService.unit)},
                      {.capture = cmd::Capture::kCombined, .timeout = kStepLimit});
  if (!out) return fail(commandError("systemctl check: ", std::move(out.error())));
  return trimSpace(*out) == "active";
}

// ---- Package versions and update ----

Result<std::string> versionFromPolicy(std::string_view output, std::string_view pkg,
                                      AptField field) {
  const bool installed = field == AptField::kInstalled;
  const std::string_view english = installed ? "Installed:" : "Candidate:";
  const std::string_view german = installed ? "Installiert:" : "Installationskandidat:";
  LineScanner lines(output);
  for (std::string_view line; lines.next(line);) {
    line = trimSpace(line);
    std::string_view marker;
    if (line.starts_with(english)) {
      line.remove_prefix(english.size());
      marker = "(none)";
    } else if (line.starts_with(german)) {
      line.remove_prefix(german.size());
      marker = "(keine)";
    } else {
      continue;
    }
    const std::string_view version = trimSpace(line);
    if (version.empty() || version == marker)
      return fail("no candidate version for " + std::string(pkg), ErrorKind::kNoVersion);
    return std::string(version);
  }
  return fail("candidate version not found");
}

namespace {
Result<std::string> policyVersion(std::string_view pkg, AptField field) {
  auto out = cmd::run({"apt-cache", "policy", std::string(pkg)},
                      {.capture = cmd::Capture::kStdout, .timeout = 5s});
  if (!out) return fail(Error::wrap("apt-cache policy: ", std::move(out.error())));
  return versionFromPolicy(*out, pkg, field);
}
}  // namespace

Result<std::string> currentFromApt(std::string_view pkg) {
  return policyVersion(pkg, AptField::kInstalled);
}

Result<std::string> latestFromApt(std::string_view pkg) {
  return policyVersion(pkg, AptField::kCandidate);
}

Status UpdateGateway() {
  return exec::perform<exec::UpdateGateway>({});
}

Status updateGatewayHere() {
  const std::string gateway(kGatewayPackage), webapp(kWebappPackage);
  const std::vector<config::step> steps = {
      shellStep("apt update", "sudo apt update"),
      shellStep("install " + gateway, "sudo apt install -y " + gateway),
      shellStep("install " + webapp, "sudo apt install -y " + webapp),
      shellStep("restart tarvo-webapi.service", "sudo systemctl restart tarvo-webapi.service"),
  };
  std::lock_guard lock(hostChangeMutex());
  return runStepsWithin(steps, 120s, ": ");
}

// ---- Storage, log clean-up, reboot ----

Result<std::string> CurrentStorageUsageHelper() {
  return exec::perform<exec::StorageUsage>({});
}

Result<std::string> storageUsageHere() {
  auto out = cmd::run({"df", "-k", "."}, {.capture = cmd::Capture::kCombined, .timeout = 5s});
  if (!out) return fail(commandError("storage check failed: ", std::move(out.error())));
  return usageFromDf(*out);
}

std::string usageFromDf(std::string_view output) {
  LineScanner lines(output);
  for (std::string_view line; lines.next(line);) {
    line = trimSpace(line);
    if (line.find('/') == std::string_view::npos) continue;
    // Split at every single blank: a run of blanks gives empty pieces.
    for (std::size_t start = 0;;) {
      const std::size_t blank = line.find(' ', start);
      const std::string_view piece = line.substr(start, blank - start);
      if (piece.find('%') != std::string_view::npos) return std::string(piece);
      if (blank == std::string_view::npos) break;
      start = blank + 1;
    }
    return "N.A.";
  }
  return "N.A.";
}

bool isLogToClean(std::string_view name) {
  // Shell patterns "<prefix>*" on a base name, which never holds a "/": a
  // plain test of the prefix.
  static constexpr std::array<std::string_view, 6> kPrefixes = {
      "opcuaLogs", "amqpLogs", "alarmLogs", "bufferLogs", "syslog", "daemon.log"};
  return std::any_of(kPrefixes.begin(), kPrefixes.end(),
                     [name](std::string_view p) { return name.starts_with(p); });
}

Result<std::vector<std::string>> logsToClean(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return fail(Error::fromErrno("stat", dir, errno));
  std::vector<std::string> found;
  if (!S_ISDIR(st.st_mode)) return found;
  Status walked = walkTree(dir, [&](const WalkEntry& w) -> Status {
    if (w.entry.type != EntryType::kDirectory && isLogToClean(w.entry.name))
      found.push_back(w.path);
    return {};
  });
  if (!walked) return fail(walked.error());
  return found;
}

Result<bool> CleanUpLogsHelper() {
  return exec::perform<exec::CleanUpLogs>({});
}

Result<bool> cleanUpLogsHere() {
  auto paths = logsToClean(config::logDir());
  if (!paths) return fail(paths.error());
  // Each path is one argument of rm, which runs without a shell: blanks and
  // shell characters in a name reach it as they are. Every path starts with
  // "/", so none can be taken for an option.
  std::vector<config::step> steps;
  steps.reserve(paths->size());
  for (std::string& path : *paths)
    steps.push_back({"rm Logs", {"sudo", "rm", "-r", std::move(path)}});
  if (Status st = runSteps(steps); !st) return fail(st.error());
  if (Status st = RestartSystem(); !st) return fail(st.error());
  return true;
}

Status RestartSystem() {
  return exec::perform<exec::RestartSystem>({});
}

Status restartSystemHere() {
  auto out = cmd::run({"reboot", "now"}, {.capture = cmd::Capture::kNone, .timeout = 3s});
  if (!out) return fail(std::move(out.error()));
  return {};
}

Result<std::string> TarvoLogin(std::string_view url, std::string_view username,
                               std::string_view password) {
  const std::string body = signinBody(username, password);
  auto answer =
      portal::send({.method = "POST", .url = portalURL(url, "/users/signin"), .json = body});
  if (!answer) return fail(std::move(answer.error()));
  auto token = givenPortalToken(*answer);
  if (token) setTarvoBaseURL(std::string(url));
  return token;
}

}  // namespace tarvo::helper
