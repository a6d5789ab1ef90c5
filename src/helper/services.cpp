#include "helper/services.hpp"

#include "common/command.hpp"

namespace tarvo::helper {
namespace {

// No time limit: the service manager may take as long as the unit needs to stop
// and start. The output is not reported, only whether the restart worked.
Status restartUnit(const char* unit) {
  auto outcome = cmd::run({"sudo", "systemctl", "restart", unit},
                          {.capture = cmd::Capture::Combined, .timeout = cmd::kNoLimit});
  if (!outcome.ok()) return fail(std::move(*outcome.error));
  return {};
}

}  // namespace

Status RestartAmqpService() {
  return restartUnit("tarvo-amqp.service");
}
Status RestartBufferService() {
  return restartUnit("tarvo-buffer.service");
}
Status restartInfluxService() {
  return restartUnit("tarvo-influx.service");
}

}  // namespace tarvo::helper
