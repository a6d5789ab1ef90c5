// The strict request-body binder of every settings record: no crash, failures
// carry the "invalid YAML: " text, and a bound record written as a settings
// tree binds again to the same record.
#include "check.hpp"
#include "common/yaml_tree.hpp"
#include "config/amqp.hpp"
#include "config/buffer.hpp"
#include "config/influx.hpp"
#include "config/opcua.hpp"
#include "helper/settings_body_binder.hpp"
#include "helper/settings_file_codec.hpp"

namespace {

using namespace tarvo;

template <class R>
void bindBody(std::string_view body) {
  auto rec = helper::bindSettingsBody<R>(body);
  if (!rec) {
    FUZZ_CHECK(rec.error().message().starts_with("invalid YAML: "), "a failure without its prefix");
    return;
  }
  std::string written = yaml::emit(helper::encodeSettings(*rec));
  auto again = helper::bindSettingsBody<R>(written);
  FUZZ_CHECK(again.has_value(), "a written record does not bind");
  // Map entry names are written in lower case, so compare the written forms.
  FUZZ_CHECK(yaml::emit(helper::encodeSettings(*again)) == written,
             "a written record binds to another one");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body = fuzz::text(data, size);
  bindBody<config::AMQPConfig>(body);
  bindBody<config::BufferConfig>(body);
  bindBody<config::InfluxConfig>(body);
  bindBody<config::OpcuaConfig>(body);
  return 0;
}
