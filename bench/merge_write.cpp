// Read-merge-write of a connector-sized settings file: 1,000 node entries under
// opcuaoption.nodes, merged with a record-shaped tree that changes every node.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/yaml_tree.hpp"
#include "helper/settings.hpp"

namespace {

using tarvo::yaml::Node;
constexpr int kNodes = 1000;

Node text(std::string s) {
  return Node::of_text(std::move(s));
}

// A tree shaped like a connector's record: every field present, the nodes
// mapping holding kNodes entries whose texts carry `tag`.
Node recordTree(const std::string& tag) {
  Node nodes = Node::mapping();
  for (int i = 0; i < kNodes; ++i) {
    std::string n = std::to_string(i);
    nodes.entries.emplace_back(
        "node_" + n, Node::mapping({{"nodeid", text("ns=2;s=Line1.Station" + n + ".Value")},
                                    {"mongoid", text("65a1f0c2e4b0" + tag + n)},
                                    {"path", text("plant/line1/station" + n + "/value")}}));
  }
  Node option = Node::mapping({{"url_opcua", text("opc.tcp://10.0.0.5:4840")},
                               {"readcycle", text("1s")},
                               {"monitorinterval", Node::of_int(1000)},
                               {"samplinginterval", Node::of_float(0.5)},
                               {"deadbandvalue", Node::of_float(0)},
                               {"monitorworkers", Node::of_int(4)},
                               {"monitorenabled", Node::of_bool(true)},
                               {"intervalenabled", Node::of_bool(false)},
                               {"browseenabled", Node::of_bool(false)},
                               {"nodes", std::move(nodes)},
                               {"rootnode", text("i=85")},
                               {"maxstorednodes", Node::of_int(5000)},
                               {"endpointmustexist", Node::of_bool(false)},
                               {"createdpendpoint", text("https://portal.example/api/dp")},
                               {"baseurl", text("https://portal.example")},
                               {"gencert", Node::of_bool(true)},
                               {"keyfile", text("/etc/tarvo-gateway/key.pem")},
                               {"certfile", text("/etc/tarvo-gateway/cert.pem")}});
  Node auth = Node::mapping({{"username", text("")},
                             {"password", text("")},
                             {"encryptmethod", text("None")},
                             {"signmethod", text("None")},
                             {"authmode", text("Anonymous")}});
  return Node::mapping({{"service_id", text("1")},
                        {"grpc_urls", Node::sequence({text("127.0.0.1:50100")})},
                        {"authenticationoption", std::move(auth)},
                        {"debugmode", Node::of_bool(false)},
                        {"opcuaoption", std::move(option)},
                        {"description", text("line 1")},
                        {"gatewayuid", text("NOT_INITIALIZED")},
                        {"api_key", text("token-" + tag)},
                        {"version", text("2.1.0")}});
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
    tarvo::yaml::fold_keys(*tree);
    tarvo::helper::mergeSettings(*tree, record);
    benchmark::DoNotOptimize(tarvo::yaml::emit(*tree));
  }
}
BENCHMARK(BM_MergeInMemory)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
