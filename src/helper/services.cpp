/*
 * Each service operation comes in two forms. The plain form turns the configured service into the
 * executor's sibling form and hands a typed request to exec::perform. The "Here" form does the
 * work in this process, by running sudo systemctl or by opening the log file. serviceLog opens the
 * file through openServiceLog and reads the tail locally. The three named restarts each pass one
 * fixed config service.
 */
#include "helper/services.hpp"

#include <fcntl.h>

#include "common/command.hpp"
#include "common/file.hpp"
#include "config/services.hpp"
#include "helper/exec_client.hpp"
#include "helper/tail_file.hpp"

namespace tarvo::helper {

// No time limit: the service manager may take as long as the unit needs to stop
// and start. The output is not reported, only whether the restart worked.
Status restartService(const config::SiblingService& service) {
  // When the service cannot be turned into a sibling, that error is returned and nothing is
  // performed.
  auto sibling = exec::siblingOf(service);
  if (!sibling) return fail(sibling.error());
  return exec::perform<exec::RestartSibling>({.service = *sibling});
}

Status restartServiceHere(const config::SiblingService& service) {
  return driveServiceHere(service, "restart");
}

Status driveServiceHere(const config::SiblingService& service, std::string_view verb) {
  // The verb goes to systemctl as given. Output is captured only to be dropped, so the result is
  // just the run's error or success.
  auto out = cmd::run({"sudo", "systemctl", std::string(verb), std::string(service.unit)},
                      {.capture = cmd::Capture::kCombined, .timeout = cmd::kNoLimit});
  if (!out) return fail(std::move(out.error()));
  return {};
}

namespace {
// Same lookup as restartService, but it sends DriveSibling carrying the start or stop verb.
Status drive(const config::SiblingService& service, exec::UnitVerb verb) {
  auto sibling = exec::siblingOf(service);
  if (!sibling) return fail(sibling.error());
  return exec::perform<exec::DriveSibling>({.service = *sibling, .verb = verb});
}
}  // namespace

Status startService(const config::SiblingService& service) {
  return drive(service, exec::UnitVerb::kStart);
}
Status stopService(const config::SiblingService& service) {
  return drive(service, exec::UnitVerb::kStop);
}

Status RestartAmqpService() {
  return restartService(config::kAmqpService);
}
Status RestartBufferService() {
  return restartService(config::kBufferService);
}
Status restartInfluxService() {
  return restartService(config::kInfluxService);
}

Result<Fd> openServiceLog(const config::SiblingService& service) {
  auto sibling = exec::siblingOf(service);
  if (!sibling) return fail(sibling.error());
  return exec::perform<exec::OpenSiblingLog>({.service = *sibling});
}

Result<LogTail> serviceLog(const config::SiblingService& service) {
  auto file = openServiceLog(service);
  if (!file) return fail(file.error());
  // The opened descriptor is moved into LogTail::read along with the log's path and kLogLines
  // (100).
  return LogTail::read(std::move(*file), config::logPath(service), kLogLines);
}

Result<Fd> openServiceLogHere(const config::SiblingService& service) {
  // An empty log field is refused before logPath is built from it.
  if (service.log.empty())
    return fail(std::string(service.unit) + " has no log", ErrorKind::kInvalidInput);
  return openFile(config::logPath(service), O_RDONLY);
}

}  // namespace tarvo::helper
