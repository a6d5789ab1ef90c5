// The cost of the boundary: the storage figure (`df -k .`, as GET
// /api/v2/system/storage asks for it) performed in this process, as the service
// did before it had an executor, against the same operation sent to a real
// executor child over its socket. Both run the same df in the same run; the
// difference of their times is what the crossing adds (a target of at most
// 0.1 ms), and a bare crossing (an operation that starts no program) shows the
// boundary alone.
#include <cstdio>
#include <memory>

#include <benchmark/benchmark.h>

#include "helper/exec_client.hpp"
#include "helper/system.hpp"

namespace {

using namespace tarvo::helper;

std::unique_ptr<exec::Client> gClient;

// Before: the operation performed here.
void BM_StorageHere(benchmark::State& state) {
  for (auto _ : state) {
    auto usage = storageUsageHere();
    if (!usage) state.SkipWithError(usage.error().message().c_str());
    benchmark::DoNotOptimize(usage);
  }
}

// After: the same operation sent to the executor, which runs it.
void BM_StorageThroughExecutor(benchmark::State& state) {
  for (auto _ : state) {
    auto reply = gClient->exchange(exec::OpCode::kStorageUsage, "");
    if (!reply) state.SkipWithError(reply.error().message().c_str());
    benchmark::DoNotOptimize(reply);
  }
}

// The boundary alone: a request the executor refuses at its first check would
// cost the connection, so this asks for a log that does not exist: one open(2)
// in the executor, the error back.
void BM_CrossingAlone(benchmark::State& state) {
  tarvo::wire::Writer fields;
  exec::OpenSiblingLog::write(fields, {.service = exec::Sibling::kBuffer});
  for (auto _ : state) {
    auto reply = gClient->exchange(exec::OpCode::kOpenSiblingLog, fields.bytes());
    if (!reply) state.SkipWithError(reply.error().message().c_str());
    benchmark::DoNotOptimize(reply);
  }
}

BENCHMARK(BM_StorageHere)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_StorageThroughExecutor)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_CrossingAlone)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  gClient = std::make_unique<exec::Client>(
      exec::Client::Options{.program = TARVO_EXECUTOR, .socketPath = ""});
  if (auto st = gClient->connect(); !st) {
    std::fprintf(stderr, "%s\n", st.error().message().c_str());
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  gClient.reset();
  return 0;
}
