// Buffer service: settings, restart and log tail.
#include "handler/buffer.hpp"

#include "common/envelope.hpp"
#include "common/json.hpp"
#include "config/buffer.hpp"
#include "config/paths.hpp"
#include "helper/buffer.hpp"
#include "helper/services.hpp"
#include "helper/settings_bind.hpp"
#include "helper/tail_file.hpp"

namespace tarvo::handler {

void BufferGetConfig(http::Request&, http::Response& res) {
  auto cfg = helper::ReadBufferConfig();
  if (!cfg) return http::reply_error(res, 500, cfg.error().message());
  http::reply_message(res, 200, json::to_value(*cfg));
}

// The write restarts the buffer service; a failed restart answers 400 although
// the new settings are in the file.
void BufferSetConfig(http::Request& req, http::Response& res) {
  auto cfg = helper::bindSettingsBody<config::BufferConfig>(req.body);
  if (!cfg) return http::reply_error(res, 400, cfg.error().message());
  if (auto st = helper::WriteBufferConfig(*cfg); !st)
    return http::reply_error(res, 400, st.error().message());
  http::reply_empty(res, 200);
}

void BufferGetLogs(http::Request&, http::Response& res) {
  auto text = helper::TailFile(config::logDir() + "/bufferLogs.log", 100);
  if (!text) return http::reply_error(res, 500, text.error().message());
  http::reply_message(res, 200, boost::json::string(*text));
}

void BufferRestartService(http::Request&, http::Response& res) {
  if (auto st = helper::RestartBufferService(); !st)
    return http::reply_error(res, 500, st.error().message());
  http::reply_empty(res, 200);
}

}  // namespace tarvo::handler
