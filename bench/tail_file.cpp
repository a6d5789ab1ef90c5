// TailFile against the floor of any line-by-line reader: counting line feeds
// with memchr over the same file, read the same way. Both run on a warm page
// cache, so the ratio of their throughputs is the cost of keeping the window.
//
// The generated log has 256 MiB by default; TARVO_BENCH_TAIL_MB sets another size.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "helper/tail_file.hpp"

namespace {

std::string gLog;
std::size_t gBytes = 0;

// Log-like lines of 40 to 200 bytes.
bool generate(const std::string& path, std::size_t bytes) {
  std::FILE* f = std::fopen(path.c_str(), "we");
  if (f == nullptr) return false;
  std::mt19937 rng(42);
  std::uniform_int_distribution<int> len(40, 200);
  std::string line;
  std::size_t written = 0;
  for (std::size_t i = 0; written < bytes; ++i) {
    line = "2026/01/02 03:04:05 [INFO] message " + std::to_string(i) + " ";
    line.resize(static_cast<std::size_t>(len(rng)), 'x');
    line += '\n';
    written += std::fwrite(line.data(), 1, line.size(), f);
  }
  gBytes = written;
  return std::fclose(f) == 0;
}

std::size_t memchrLineCount(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  auto buf = std::make_unique_for_overwrite<char[]>(tarvo::helper::kTailBufferSize);
  std::size_t lines = 0;
  ssize_t got;
  while ((got = ::read(fd, buf.get(), tarvo::helper::kTailBufferSize)) > 0) {
    const char* p = buf.get();
    const char* end = p + got;
    while (const char* lf = static_cast<const char*>(std::memchr(p, '\n', end - p))) {
      ++lines;
      p = lf + 1;
    }
  }
  ::close(fd);
  return lines;
}

void BM_MemchrLineCount(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(memchrLineCount(gLog));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * gBytes));
}

void BM_TailFile(benchmark::State& state) {
  for (auto _ : state) {
    auto text = tarvo::helper::TailFile(gLog, state.range(0));
    if (!text) {
      state.SkipWithError(text.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(text->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * gBytes));
}

BENCHMARK(BM_MemchrLineCount)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TailFile)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  std::size_t mb = 256;
  if (const char* env = std::getenv("TARVO_BENCH_TAIL_MB")) mb = std::strtoull(env, nullptr, 10);
  gLog = "/tmp/tarvo-bench-tail-" + std::to_string(::getpid()) + ".log";
  if (!generate(gLog, mb << 20)) {
    std::perror(gLog.c_str());
    std::remove(gLog.c_str());
    return 1;
  }
  memchrLineCount(gLog);  // warm the page cache for both

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::remove(gLog.c_str());
  return 0;
}
