// The connector listing, GET /api/v2/services/opcua/config, on a gateway with
// 200 connectors of 500 nodes each (about 18 MB of YAML), against a bare
// libyaml event parse of the same 200 files in the same run.
//
// Times are CPU times of this process, so that other load on the machine does
// not count; "vs_libyaml" is the listing's time per pass over the bare parse's
// (best of three passes), both measured here. Over HTTP the client is curl, a
// process of its own, so that only the serving side is counted. "peak_MiB" is
// how far resident memory rose during one listing in a fresh child process,
// above its level before; over HTTP, "held_MiB" is how much the process still
// holds above that level after three more rounds of two listings side by side.
// The last benchmarks show the memory that a refused alias bomb costs under the
// limits of request bodies and of files.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>
#include <yaml.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/command.hpp"
#include "common/file.hpp"
#include "common/http.hpp"
#include "common/yaml_tree.hpp"
#include "config/opcua.hpp"
#include "config/paths.hpp"
#include "connector.hpp"
#include "handler/opcua.hpp"
#include "helper/settings.hpp"
#include "helper/settings_body_binder.hpp"
#include "router/routes.hpp"
#include "router/server.hpp"

namespace {

constexpr int kInstances = 200;
constexpr int kNodes = 500;

// A connector's file as this service writes it.
std::string connectorFile(int id) {
  const std::string line = std::to_string(id);
  return tarvo::yaml::emit(bench::connectorTree(
      line, kNodes,
      [&](int i) {
        const std::string n = std::to_string(i);
        char mongo[32];
        std::snprintf(mongo, sizeof mongo, "65a1f0c2e4b0%04x%08x", id, i);
        return bench::NodeTexts{"station" + n + "_value",
                                "ns=2;s=Plant1.Line" + line + ".Station" + n + ".Value", mongo,
                                "plant1/line" + line + "/station" + n + "/value"};
      },
      "token"));
}

// The gateway root with the 200 files, made once for all benchmarks.
class Gateway {
 public:
  Gateway() {
    char tmpl[] = "/tmp/tarvo-bench-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    const std::string dir = root_ + "/etc/tarvo-gateway";
    std::filesystem::create_directories(dir);
    for (int id = 1; id <= kInstances; ++id) {
      const std::string text = connectorFile(id);
      bytes_ += text.size();
      paths_.push_back(dir + "/opcuaConfig_" + std::to_string(id) + ".yaml");
      std::ofstream(paths_.back()) << text;
    }
    tarvo::config::testing::setRoot(root_);
  }
  ~Gateway() {
    tarvo::config::testing::setRoot("");
    std::filesystem::remove_all(root_);
  }
  const std::string& root() const { return root_; }
  const std::vector<std::string>& paths() const { return paths_; }
  std::size_t bytes() const { return bytes_; }

 private:
  std::string root_;
  std::vector<std::string> paths_;
  std::size_t bytes_ = 0;
};

Gateway& gateway() {
  static Gateway g;
  return g;
}

double cpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

long statusKib(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field)) return std::atol(line.c_str() + std::strlen(field) + 1);
  return -1;
}

// How far resident memory rises during `work`, in KiB, in this process.
template <class Work>
long riseKib(Work&& work) {
  std::ofstream("/proc/self/clear_refs") << "5";  // VmHWM back to VmRSS
  const long before = statusKib("VmRSS");
  work();
  return statusKib("VmHWM") - before;
}

// Reads every file and runs libyaml's event parser through it, building nothing.
bool bareParse() {
  bool ok = true;
  for (const auto& path : gateway().paths()) {
    auto data = tarvo::readWholeFile(path);
    if (!data) return false;
    yaml_parser_t parser;
    yaml_parser_initialize(&parser);
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(data->data()),
                                 data->size());
    for (bool done = false; !done;) {
      yaml_event_t event;
      if (!yaml_parser_parse(&parser, &event)) {
        ok = false;
        break;
      }
      done = event.type == YAML_STREAM_END_EVENT;
      yaml_event_delete(&event);
    }
    yaml_parser_delete(&parser);
  }
  return ok;
}

// Best of three passes, in CPU seconds.
template <class Pass>
double bestOf3(Pass&& pass) {
  double best = 1e9;
  for (int i = 0; i < 3; ++i) {
    const double start = cpuSeconds();
    pass();
    best = std::min(best, cpuSeconds() - start);
  }
  return best;
}

void BM_BareLibyamlEvents(benchmark::State& state) {
  state.counters["yaml_MB"] = static_cast<double>(gateway().bytes()) / 1e6;
  for (auto _ : state)
    if (!bareParse()) state.SkipWithError("libyaml refused a file");
}
BENCHMARK(BM_BareLibyamlEvents)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// One listing in a fresh process of this program ("handler" or "http"), as
// the service would serve it after its start: how far its resident memory rose
// and, over HTTP, how much it held after the further rounds (MiB; negative on
// failure).
struct Rise {
  double peak = -1;
  double held = -1;
};
Rise memoryRise(const std::string& how) {
  auto out = tarvo::cmd::run(
      {"/proc/self/exe", "--peak", how, gateway().root()},
      {.capture = tarvo::cmd::Capture::kStdout, .timeout = std::chrono::seconds(120)});
  Rise r;
  if (!out) return r;
  char* end = nullptr;
  r.peak = static_cast<double>(std::strtol(out->c_str(), &end, 10)) / 1024.0;
  r.held = static_cast<double>(std::strtol(end, nullptr, 10)) / 1024.0;
  return r;
}

tarvo::http::Response listing() {
  tarvo::http::Request req;
  tarvo::http::Response res;
  tarvo::handler::OpcuaGetServices(req, res);
  return res;
}

// The handler alone: walk, read, parse, bind, write the answer.
void BM_ListingHandler(benchmark::State& state) {
  gateway();
  state.counters["peak_MiB"] = memoryRise("handler").peak;
  const double bare = bestOf3(bareParse);
  double total = 0;
  std::size_t body = 0;
  for (auto _ : state) {
    const double start = cpuSeconds();
    auto res = listing();
    total += cpuSeconds() - start;
    if (res.status != 200) state.SkipWithError(res.body.substr(0, 200).c_str());
    body = res.body.size();
  }
  state.counters["answer_MB"] = static_cast<double>(body) / 1e6;
  state.counters["vs_libyaml"] = total / static_cast<double>(state.iterations()) / bare;
}
BENCHMARK(BM_ListingHandler)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// A server on loopback holding the listing's route.
class ListingServer {
 public:
  ListingServer() {
    null_ = tarvo::openFile("/dev/null", O_WRONLY);
    if (!null_) return;
    tarvo::router::Router router;
    router.add({"GET", "/api/v2/services/opcua/config", {}, tarvo::handler::OpcuaGetServices, {}});
    tarvo::router::ServerOptions options;
    options.address = "127.0.0.1";
    options.port = 0;
    options.logFd = null_->get();
    auto server = tarvo::router::Server::open(std::move(router), options);
    if (server) {
      server_ = std::move(*server);
      thread_ = std::thread([this] { server_->run(); });
    }
  }
  ~ListingServer() {
    if (!server_) return;
    server_->stop();
    thread_.join();
  }
  bool ok() const { return server_ != nullptr; }

  // One GET by curl; the bytes of the answer's body, 0 on failure.
  std::size_t get() const {
    auto out = tarvo::cmd::run(
        {"curl", "-sf", "-o", "/dev/null", "-w", "%{size_download}",
         "http://127.0.0.1:" + std::to_string(server_->port()) + "/api/v2/services/opcua/config"},
        {.capture = tarvo::cmd::Capture::kStdout, .timeout = std::chrono::seconds(60)});
    return out ? std::strtoull(out->c_str(), nullptr, 10) : 0;
  }

 private:
  tarvo::Result<tarvo::Fd> null_;
  std::unique_ptr<tarvo::router::Server> server_;
  std::thread thread_;
};

void BM_ListingOverHttp(benchmark::State& state) {
  gateway();
  const Rise rise = memoryRise("http");
  state.counters["peak_MiB"] = rise.peak;
  state.counters["held_MiB"] = rise.held;
  ListingServer server;
  if (!server.ok()) return state.SkipWithError("cannot listen on 127.0.0.1");
  const double bare = bestOf3(bareParse);
  double total = 0;
  for (auto _ : state) {
    const double start = cpuSeconds();
    if (server.get() < 1'000'000) state.SkipWithError("short answer");
    total += cpuSeconds() - start;
  }
  state.counters["vs_libyaml"] = total / static_cast<double>(state.iterations()) / bare;
}
BENCHMARK(BM_ListingOverHttp)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// Nine levels of ten aliases each, 480 bytes: a billion nodes if expanded.
std::string aliasBomb() {
  std::string bomb = "l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i <= 9; ++i) {
    bomb += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
    for (int k = 0; k < 10; ++k)
      bomb += (k ? ", *l" : "*l") + std::to_string(i - 1);
    bomb += "]\n";
  }
  return bomb;
}

void BM_AliasBombRefused(benchmark::State& state) {
  const std::string bomb = aliasBomb();
  const bool body = state.range(0) == 0;
  const auto refuse = [&] {
    bool refused = body ? !tarvo::helper::bindSettingsBody<tarvo::config::OpcuaConfig>(bomb)
                        : !tarvo::yaml::parse(bomb, tarvo::helper::kFileLimits);
    if (!refused) state.SkipWithError("not refused");
  };
  for (auto _ : state)
    refuse();
  state.SetLabel(body ? "request body" : "file");
  state.counters["bomb_bytes"] = static_cast<double>(bomb.size());
  ::malloc_trim(0);
  state.counters["peak_MiB"] = static_cast<double>(riseKib(refuse)) / 1024.0;
}
BENCHMARK(BM_AliasBombRefused)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The memory of one listing, measured in a process of its own (see memoryRise).
int peakRun(std::string_view how, const std::string& root) {
  tarvo::config::testing::setRoot(root);
  long rise = -1;
  long held = -1;
  if (how == "handler") {
    rise = riseKib([] { benchmark::DoNotOptimize(listing()); });
    held = 0;
  } else {
    ListingServer server;
    if (server.ok()) {
      const long before = statusKib("VmRSS");
      rise = riseKib([&] { benchmark::DoNotOptimize(server.get()); });
      // Then three rounds of two listings side by side, as two open pages
      // would ask; what is held is read once the server has let go of the
      // answers (resident memory no longer falling).
      for (int round = 0; round < 3; ++round) {
        std::thread other([&] { benchmark::DoNotOptimize(server.get()); });
        benchmark::DoNotOptimize(server.get());
        other.join();
      }
      long now = statusKib("VmRSS");
      for (int steady = 0, i = 0; steady < 10 && i < 100; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const long next = statusKib("VmRSS");
        steady = next < now ? 0 : steady + 1;
        now = std::min(now, next);
      }
      held = now - before;
    }
  }
  std::printf("%ld %ld\n", rise, held);
  return rise < 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "--peak") return peakRun(argv[2], argv[3]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
