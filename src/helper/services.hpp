// Restarts of the gateway's singleton sibling services through the service manager.
#pragma once

#include "common/error.hpp"

namespace tarvo::helper {

// Each runs `sudo systemctl restart <unit>` without a time limit, standard output
// and standard error collected together and then discarded. The result is the
// runner's error: "exit status 1" when sudo refuses, the not-found text when sudo
// is missing.
Status RestartAmqpService();    // tarvo-amqp.service
Status RestartBufferService();  // tarvo-buffer.service
Status restartInfluxService();  // tarvo-influx.service

}  // namespace tarvo::helper
