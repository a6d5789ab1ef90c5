// Buffer service: settings, restart and log tail.
#include "handler/buffer.hpp"

#include "config/buffer.hpp"
#include "handler/reply.hpp"
#include "helper/buffer.hpp"
#include "helper/services.hpp"

namespace tarvo::handler {

void BufferGetConfig(http::Request&, http::Response& res) {
  replyRecord(res, helper::ReadBufferConfig());
}

// The write restarts the buffer service; a failed restart answers 400 although
// the new settings are in the file.
void BufferSetConfig(http::Request& req, http::Response& res) {
  putSettings<config::BufferConfig>(req, res, helper::WriteBufferConfig,
                                    [](http::Response& r) { http::replyEmpty(r, 200); });
}

void BufferGetLogs(http::Request&, http::Response& res) {
  replyServiceLog(res, config::kBufferService);
}

void BufferRestartService(http::Request&, http::Response& res) {
  replyDone(res, helper::RestartBufferService());
}

}  // namespace tarvo::handler
