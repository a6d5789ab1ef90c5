// The gateway's singleton sibling services: restarts through the service
// manager and log tails.
//
// Given names, kept as the gateway's interface spells them: RestartAmqpService,
// RestartBufferService, restartInfluxService.
#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/fd.hpp"
#include "config/services.hpp"
#include "helper/tail_file.hpp"

namespace tarvo::helper {

// Runs `sudo systemctl restart <unit>` without a time limit, standard output
// and standard error collected together and then discarded. The result is the
// runner's error: "exit status 1" when sudo refuses, the not-found text when
// sudo is missing. Performed by the executor where one is in use
// (exec_client.hpp); restartServiceHere is the run itself.
Status restartService(const config::SiblingService& service);
Status restartServiceHere(const config::SiblingService& service);

// `sudo systemctl start <unit>` and `sudo systemctl stop <unit>`, by the same
// rules as the restart: no time limit, the output discarded, the runner's
// error. Performed by the executor where one is in use; driveServiceHere runs
// `sudo systemctl <verb> <unit>` itself.
Status startService(const config::SiblingService& service);
Status stopService(const config::SiblingService& service);
Status driveServiceHere(const config::SiblingService& service, std::string_view verb);

Status RestartAmqpService();    // tarvo-amqp.service
Status RestartBufferService();  // tarvo-buffer.service
Status restartInfluxService();  // tarvo-influx.service

// Lines shown of a service's log.
inline constexpr int kLogLines = 100;

// The last kLogLines lines of the service's log file (LogTail). The file is
// opened by the executor where one is in use; the tail is read here.
// openServiceLogHere opens it (a service without a log: kInvalidInput).
Result<LogTail> serviceLog(const config::SiblingService& service);
Result<Fd> openServiceLogHere(const config::SiblingService& service);
// The service's log file opened for reading, by the executor where one is in
// use.
Result<Fd> openServiceLog(const config::SiblingService& service);

}  // namespace tarvo::helper
