// The settings reader as the store runs it on a file: read into a tree, decode
// every record leniently, merge the decoded record back over the tree and write
// it. No crash; the written file reads back, and the same cycle on it writes the
// same bytes again.
#include <optional>
#include "check.hpp"

#include "common/yaml_tree.hpp"
#include "config/amqp.hpp"
#include "config/buffer.hpp"
#include "config/influx.hpp"
#include "config/opcua.hpp"
#include "helper/settings.hpp"
#include "helper/settings_file_codec.hpp"

namespace {

using namespace tarvo;

// One read-decode-merge-write cycle, as a settings write runs it.
template <class R>
std::optional<std::string> cycle(const yaml::Node& tree) {
  auto rec = helper::decodeSettings<R>(tree);
  if (!rec) return std::nullopt;
  yaml::Node merged = tree;
  helper::mergeSettings(merged, helper::encodeSettings(*rec));
  return yaml::emit(merged);
}

template <class R>
void readMergeWrite(const yaml::Node& tree) {
  auto written = cycle<R>(tree);
  if (!written) return;
  fuzz::MemFile file(*written);
  auto back = helper::readSettingsPath(file.path());
  FUZZ_CHECK(back.has_value(), "a written settings file does not read back");
  // The first write completes the file (every field, lists as lists); from then
  // on a write of what was read changes nothing.
  auto again = cycle<R>(*back);
  FUZZ_CHECK(again.has_value(), "a written settings file does not decode");
  if (*again != *written)
    std::fprintf(stderr, "first:\n%s---\nsecond:\n%s", written->c_str(), again->c_str());
  FUZZ_CHECK(*again == *written, "a written settings file writes differently");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::MemFile file(fuzz::text(data, size));
  auto tree = helper::readSettingsPath(file.path());
  if (!tree) return 0;
  readMergeWrite<config::AMQPConfig>(*tree);
  readMergeWrite<config::BufferConfig>(*tree);
  readMergeWrite<config::InfluxConfig>(*tree);
  readMergeWrite<config::OpcuaConfig>(*tree);
  return 0;
}
