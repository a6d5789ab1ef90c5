// Read-merge-write of a connector-sized settings file: 1,000 node entries under
// opcuaoption.nodes, merged with a record-shaped tree that changes every node.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/yaml_tree.hpp"
#include "connector.hpp"
#include "helper/settings.hpp"

namespace {

using tarvo::yaml::Node;
constexpr int kNodes = 1000;

// A tree shaped like a connector's record: every field present, the nodes
// mapping holding kNodes entries whose texts carry `tag`.
Node recordTree(const std::string& tag) {
  return bench::connectorTree(
      "1", kNodes,
      [&](int i) {
        const std::string n = std::to_string(i);
        return bench::NodeTexts{"node_" + n, "ns=2;s=Line1.Station" + n + ".Value",
                                "65a1f0c2e4b0" + tag + n, "plant/line1/station" + n + "/value"};
      },
      "token-" + tag);
}

class SettingsFile {
 public:
  SettingsFile() {
    char tmpl[] = "/tmp/tarvo-bench-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/opcuaConfig_1.yaml";
    std::ofstream(path_) << tarvo::yaml::emit(recordTree("a"));
  }
  ~SettingsFile() { std::filesystem::remove_all(dir_); }
  const std::string& path() const { return path_; }

 private:
  std::string dir_, path_;
};

// The whole operation: read, parse, merge, write a temporary file, flush, rename.
void BM_MergeWritePath(benchmark::State& state) {
  SettingsFile file;
  const Node records[] = {recordTree("b"), recordTree("c")};
  state.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(file.path()));
  std::size_t i = 0;
  for (auto _ : state) {
    auto st = tarvo::helper::mergeWritePath(file.path(), records[i++ % 2]);
    if (!st) state.SkipWithError(st.error().message().c_str());
  }
}
BENCHMARK(BM_MergeWritePath)->Unit(benchmark::kMillisecond);

// The same without the file system: parse, fold, merge, emit.
void BM_MergeInMemory(benchmark::State& state) {
  const std::string text = tarvo::yaml::emit(recordTree("a"));
  const Node record = recordTree("b");
  for (auto _ : state) {
    auto tree = tarvo::yaml::parse(text);
    tarvo::yaml::foldKeys(*tree);
    tarvo::helper::mergeSettings(*tree, record);
    benchmark::DoNotOptimize(tarvo::yaml::emit(*tree));
  }
}
BENCHMARK(BM_MergeInMemory)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
