// The container processors over a folder of Debian's PNG icons, concatenated:
// scanning, analysis with verification, and decoding.
#include <benchmark/benchmark.h>

#include <vector>

#include "brindlet/container_processor.h"
#include "brindlet/testing.h"

namespace {

using namespace brindlet;

using brindlet::testing::VecSink;

// About 1 MiB of PNG files one after another.
const zub::Bytes& pngs() {
  // Takes at most 4000 icons, keeps only those over 4000 bytes, and stops once the total reaches 1
  // MiB without trimming, so the last file may push it past 1 MiB.
  static const zub::Bytes data = [] {
    std::vector<std::string> files;
    testing::find_files("/usr/share/icons", ".png", files, 4000);
    zub::Bytes d;
    for (const std::string& f : files) {
      const zub::Bytes png = testing::read_file(f);
      if (png.size() > 4000) d.insert(d.end(), png.begin(), png.end());
      if (d.size() >= (1u << 20)) break;
    }
    return d;
  }();
  return data;
}

zub::Bytes run(ProcessBuffer& p, zub::ByteView data) {
  VecSink sink;
  // Feeds 1 MiB pieces as non-final input, ignoring each result.
  while (!data.empty()) {
    const zub::ByteView piece = data.first(std::min<std::size_t>(data.size(), 1 << 20));
    data = data.subspan(piece.size());
    (void)p.process_buffer(piece, false, sink, 1 << 20);
  }
  // The finishing calls repeat with empty input until one reports completion or fails, since
  // finishing may take more than one call.
  while (true) {
    auto r = p.process_buffer({}, true, sink, UINT64_MAX);
    if (!r.ok() || *r) break;
  }
  return std::move(sink.bytes);
}

void BM_ContainerEncode(benchmark::State& state) {
  for (auto _ : state) {
    // Fresh per iteration so each encode starts from empty state.
    BrindletContainerProcessor p{ContainerConfig{}};
    benchmark::DoNotOptimize(run(p, pngs()).size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * pngs().size()));
}
BENCHMARK(BM_ContainerEncode)->Unit(benchmark::kMillisecond);

void BM_ContainerDecode(benchmark::State& state) {
  BrindletContainerProcessor enc{ContainerConfig{}};
  // Encoded once outside the loop, so only RecreateContainerProcessor is timed.
  const zub::Bytes container = run(enc, pngs());
  for (auto _ : state) {
    RecreateContainerProcessor p;
    benchmark::DoNotOptimize(run(p, container).size());
  }
  // Throughput is measured against the PNG bytes, not the container size.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * pngs().size()));
}
BENCHMARK(BM_ContainerDecode)->Unit(benchmark::kMillisecond);

}  // namespace
