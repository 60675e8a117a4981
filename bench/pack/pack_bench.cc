// Throughput of the pack side's hot paths: chunking, classification, the fast
// and balanced block rules, and a whole pack run of a generated tree.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "pack/chunker.h"
#include "pack/pipeline.h"
#include "planner/policy.h"
#include "walk/testing.h"

namespace {

// A fixed source-code line followed by one letter cycling from a to z, repeated until at least n
// bytes and then cut to exactly n.
zub::Bytes text(std::size_t n) {
  const std::string words = "int main(void) { return parse(argv[1], &config) ? 0 : 1; }\n";
  zub::Bytes out;
  out.reserve(n);
  for (std::size_t i = 0; out.size() < n; ++i) {
    out.insert(out.end(), words.begin(), words.end());
    out.push_back(static_cast<std::uint8_t>('a' + i % 26));
  }
  out.resize(n);
  return out;
}

void BM_SplitChunks(benchmark::State& state) {
  // 32 MiB of noise with seed 1.
  const auto data = pack::testing::noise(32 << 20, 1);
  for (auto _ : state) benchmark::DoNotOptimize(pack::split_chunks(data));
  state.SetBytesProcessed(state.iterations() * data.size());
}
BENCHMARK(BM_SplitChunks)->Unit(benchmark::kMillisecond);

void BM_Classify(benchmark::State& state) {
  // 64 KiB of text, classified with both flags false.
  const auto data = text(65'536);
  for (auto _ : state) benchmark::DoNotOptimize(pack::classify(data, false, false));
  state.SetBytesProcessed(state.iterations() * data.size());
}
BENCHMARK(BM_Classify);

void BM_CompressBlock(benchmark::State& state) {
  const auto data = text(4 << 20);
  // range(0) is the mode's value, and the label shows the mode's name.
  const auto mode = static_cast<pack::Mode>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(pack::compress_block(mode, pack::kKindText, data, pack::default_codecs()));
  state.SetBytesProcessed(state.iterations() * data.size());
  state.SetLabel(std::string(pack::mode_name(mode)));
}
BENCHMARK(BM_CompressBlock)->Arg(pack::kFast)->Arg(pack::kSmart)->Arg(pack::kBalanced)->Unit(benchmark::kMillisecond);

void BM_PackFast(benchmark::State& state) {
  pack::testing::TempDir dir;
  pack::testing::make_dir(dir / "in");
  std::uint64_t total = 0;
  for (int i = 0; i < 64; ++i) {
    // Sizes grow by 1000 bytes per file, e.g. file 3 is 524288 + 3000 = 527288 bytes; one bit is
    // flipped at offset i.
    auto body = text(512 * 1024 + i * 1000);
    body[i] ^= 1;
    total += body.size();
    pack::testing::write_bytes(dir / ("in/f" + std::to_string(i)), body);
  }
  const auto inputs = *pack::collect(dir / "in");
  // range(0), 1 or 4, is passed to Options::make as its second argument.
  auto options = pack::Options::make(pack::kFast, static_cast<std::uint64_t>(state.range(0)));
  options.quiet = true;
  int n = 0;
  for (auto _ : state) {
    // Each pass writes to a new numbered name.
    const std::string out = dir / ("a" + std::to_string(n++) + ".zub");
    auto r = pack::pack_to_file(inputs, options, out);
    if (!r.ok()) state.SkipWithError(r.error().message().c_str());
    // Removal of the output is paused out of the timing, so only the pack run is measured.
    state.PauseTiming();
    pack::testing::remove_tree(out);
    state.ResumeTiming();
  }
  // total is the summed size of all 64 input files.
  state.SetBytesProcessed(state.iterations() * total);
}
BENCHMARK(BM_PackFast)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
