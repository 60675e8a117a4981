// Single-thread BLAKE3 throughput; compare with `b3sum --num-threads 1` on a
// file of the same size (scripts/bench-blake3 runs both).
#include <benchmark/benchmark.h>

#include "util/blake3.h"

namespace {

void BM_Blake3(benchmark::State& state) {
  zub::Bytes data(static_cast<std::size_t>(state.range(0)));
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 2654435761u >> 24);
  for (auto _ : state) benchmark::DoNotOptimize(zub::blake3::hash(data));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Blake3)->Arg(4096)->Arg(1 << 20)->Arg(64 << 20);

}  // namespace

BENCHMARK_MAIN();
