// Model-family packing: a pack run of a generated family of safetensors files
// (the Python generator of the pack tests) with and without --model-family, in
// fast mode so that the block codec matters little. Reports input throughput and
// the archive's share of the input.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "pack/pipeline.h"
#include "util/platform.h"
#include "walk/testing.h"

namespace {

void BM_PackFamily(benchmark::State& state) {
  pack::testing::TempDir dir;
  pack::testing::make_dir(dir / "in");
  std::string here = __FILE__;
  here = here.substr(0, here.rfind('/'));
  const std::string gen = "/usr/bin/python3 " + here + "/../../src/pack/testdata/make_model_family.py '" +
                          (dir / "in") + "' 4 5";
  if (std::system(gen.c_str()) != 0) {
    state.SkipWithError("the model generator failed");
    return;
  }
  auto inputs = pack::collect(dir / "in");
  if (!inputs.ok()) {
    state.SkipWithError("walk failed");
    return;
  }
  std::uint64_t input = 0;
  for (const auto& in : *inputs) input += in.size;
  pack::Options options = pack::Options::make(pack::kFast, 2);
  options.model_family = state.range(0) != 0;
  options.quiet = true;
  std::uint64_t archive = 0;
  for (auto _ : state) {
    const std::string out = dir / "a.zub";
    (void)zub::platform::current().unlink(out);
    auto stats = pack::pack_to_file(*inputs, options, out);
    if (!stats.ok()) {
      state.SkipWithError(stats.error().message().c_str());
      return;
    }
    archive = stats->archive_size;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input));
  state.counters["archive_percent"] = 100.0 * static_cast<double>(archive) / static_cast<double>(input);
}
BENCHMARK(BM_PackFamily)->ArgName("model_family")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
