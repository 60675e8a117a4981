/*
 * Times brindlet's handling of a raw DEFLATE stream made by zlib from about 1 MiB of man-page
 * text: parsing it into blocks, writing parsed blocks back out, analysing it with
 * BrindletStreamProcessor, and rebuilding it with RecreateStreamProcessor from the plain text and
 * the corrections that analysis returns. The text and the stream are static and built once, and
 * the parse and analysis that a benchmark needs as input are done before its timed loop. Every
 * benchmark reports throughput against the plain-text size, not the compressed size.
 */
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <vector>

#include "brindlet/stream_processor.h"
#include "brindlet/testing.h"

namespace {

using namespace brindlet;

// About 1 MiB of man-page text, compressed by zlib at level 6 as a raw stream.
const zub::Bytes& plain() {
  static const zub::Bytes text = [] {
    std::vector<std::string> files;
    // Takes at most 2000 .gz files; each is unwrapped to its inflated text, and files that fail to
    // inflate are skipped.
    testing::find_files("/usr/share/man/man1", ".gz", files, 2000);
    zub::Bytes t;
    for (const std::string& f : files) {
      const zub::Bytes gz = testing::read_file(f);
      if (auto in = testing::inflate_raw(testing::gzip_deflate_data(gz))) t.insert(t.end(), in->begin(), in->end());
      if (t.size() >= (1u << 20)) break;
    }
    // Cuts the overshoot of the last file so the text is at most exactly 1 MiB.
    t.resize(std::min<std::size_t>(t.size(), 1u << 20));
    return t;
  }();
  return text;
}

const zub::Bytes& stream() {
  // Its size is reported as stream_bytes, beside record_bytes, in the analysis benchmark.
  static const zub::Bytes s = brindlet::testing::deflate_zlib(plain(), 6, 8, Z_DEFAULT_STRATEGY, -15);
  return s;
}

void BM_ParseBlocks(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(testing::parse_stream(stream()).ok());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plain().size()));
}
BENCHMARK(BM_ParseBlocks)->Unit(benchmark::kMillisecond);

void BM_WriteBlocks(benchmark::State& state) {
  // Parsed once outside the loop, so only writing is timed; the -> assumes the parse succeeded.
  const auto parsed = testing::parse_stream(stream());
  for (auto _ : state) benchmark::DoNotOptimize(testing::write_stream(parsed->blocks).ok());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plain().size()));
}
BENCHMARK(BM_WriteBlocks)->Unit(benchmark::kMillisecond);

// Analysis without verification: read, estimate, predict, code.
void BM_Analyse(benchmark::State& state) {
  std::size_t record = 0;
  for (auto _ : state) {
    // A new processor each iteration, so no state carries over from an earlier run.
    BrindletStreamProcessor p(128u << 20, false);
    auto r = p.decompress(stream());
    // Keeps the last iteration's corrections size, or 0 if analysis failed.
    record = r.ok() ? r->corrections.size() : 0;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plain().size()));
  state.counters["record_bytes"] = static_cast<double>(record);
  state.counters["stream_bytes"] = static_cast<double>(stream().size());
}
BENCHMARK(BM_Analyse)->Unit(benchmark::kMillisecond);

void BM_Recreate(benchmark::State& state) {
  BrindletStreamProcessor p(128u << 20, false);
  // plain_text is read after decompress, which fills it; the -> on r assumes success.
  const auto r = p.decompress(stream());
  const zub::Bytes& text = p.plain_text().data;
  for (auto _ : state) {
    // Rebuilt fresh each iteration so each recompress starts from empty state.
    RecreateStreamProcessor rebuild;
    benchmark::DoNotOptimize(rebuild.recompress(text, r->corrections, 1u << 30).ok());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plain().size()));
}
BENCHMARK(BM_Recreate)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
