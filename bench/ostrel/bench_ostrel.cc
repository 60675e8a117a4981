/*
 * Times the ostrel JPEG path on one generated 1024 × 768 image, baseline or progressive: parsing,
 * a full read and rebuild, coding and decoding the coefficient rows, and the whole stream encode
 * and decode under a thread limit. The JPEG is made once per kind by cjpeg from a synthetic PPM
 * and cached in statics that every benchmark shares. The coefficient benchmarks take their tables
 * and images from read(), and the decode benchmarks encode once before the timed loop. Every
 * figure is JPEG input bytes per second.
 */
#include <benchmark/benchmark.h>

#include "ostrel/jpeg/jpeg_read.h"
#include "ostrel/structs/ostrel_decoder.h"
#include "ostrel/structs/ostrel_encoder.h"
#include "ostrel/structs/ostrel_file_reader.h"
#include "ostrel/structs/ostrel_stream_encoder.h"
#include "ostrel/structs/quantization_tables.h"
#include "ostrel/testing.h"

namespace {

using namespace ostrel;

// A 1024 × 768 photo-like image at quality 85, baseline or progressive.
const zub::Bytes& jpeg(bool progressive) {
  // The directory and both buffers are statics, so cjpeg runs at most once per kind per process;
  // index 0 holds the baseline file, index 1 the progressive one. An empty buffer means the file
  // has not been made yet.
  static testing::TempDir dir;
  static zub::Bytes files[2];
  zub::Bytes& f = files[progressive];
  if (f.empty()) {
    testing::write_file(dir.file("in.ppm"), testing::make_ppm(1024, 768, 7));
    const std::string out = dir.file(progressive ? "p.jpg" : "b.jpg");
    // Runs through a shell with output redirection, so the paths are single-quoted.
    testing::run(std::string("cjpeg -quality 85 ") + (progressive ? "-progressive " : "") + "'" + dir.file("in.ppm") +
                 "' > '" + out + "'");
    f = testing::read_file(out);
  }
  return f;
}

struct Read {
  std::unique_ptr<JpegHeader> header = std::make_unique<JpegHeader>();
  ReconstructionInfo info;
  JpegReadResult result;
  std::vector<QuantizationTables> tables;
};

// The quantization tables are built from the header that read_jpeg_file has just filled in, so the
// parse must come first.
Read read(const zub::Bytes& bytes) {
  Read r;
  Cursor cursor{bytes, 0};
  r.result = read_jpeg_file(cursor, *r.header, r.info, {}).value();
  r.tables = construct_quantization_tables(*r.header).value();
  return r;
}

void BM_ReadJpeg(benchmark::State& state) {
  const zub::Bytes& bytes = jpeg(state.range(0) != 0);
  // Passing the returned Read to DoNotOptimize keeps the parse from being discarded.
  for (auto _ : state) benchmark::DoNotOptimize(read(bytes));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ReadJpeg)->Arg(0)->Arg(1);

void BM_ReadAndRebuild(benchmark::State& state) {
  const zub::Bytes& bytes = jpeg(state.range(0) != 0);
  for (auto _ : state) benchmark::DoNotOptimize(testing::read_and_rebuild(bytes));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ReadAndRebuild)->Arg(0)->Arg(1);

void BM_EncodeCoefficients(benchmark::State& state) {
  const zub::Bytes& bytes = jpeg(false);
  const Read r = read(bytes);
  std::size_t coded = 0;
  for (auto _ : state) {
    // A fresh sink on each pass means coded holds the size of a single encoding.
    VecSink sink;
    benchmark::DoNotOptimize(ostrel_encode_row_range(r.tables, r.result.images, sink, r.info.truncation, 0, ~0u,
                                                     true, true, true));
    coded = sink.out.size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  // e.g. 60000 coded bytes from a 200000-byte JPEG gives 30.
  state.counters["coded_percent"] = 100.0 * static_cast<double>(coded) / static_cast<double>(bytes.size());
}
BENCHMARK(BM_EncodeCoefficients);

void BM_DecodeCoefficients(benchmark::State& state) {
  const zub::Bytes& bytes = jpeg(false);
  const Read r = read(bytes);
  VecSink sink;
  (void)ostrel_encode_row_range(r.tables, r.result.images, sink, r.info.truncation, 0, ~0u, true, true, true);
  for (auto _ : state) {
    // New images are built on each pass from each component's block width, original height and
    // held blocks, so every decode starts from the same state.
    std::vector<BlockBasedImage> images;
    for (const auto& c : r.result.images) {
      images.push_back(BlockBasedImage::for_append(c.block_width(), c.original_height(), 0, c.held_blocks()));
    }
    SpanSource source(sink.out);
    benchmark::DoNotOptimize(
        ostrel_decode_row_range(r.tables, r.info.truncation, images, source, 0, ~0u, true, true, true));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodeCoefficients);

// The whole stream: range(0) progressive, range(1) the thread limit (partitions
// and decode jobs).
OstrelFeatures threads(std::int64_t n) {
  // Only max_threads is set; every other feature keeps its default.
  OstrelFeatures f;
  f.max_threads = static_cast<std::uint32_t>(n);
  return f;
}

void BM_EncodeStream(benchmark::State& state) {
  const zub::Bytes& bytes = jpeg(state.range(0) != 0);
  for (auto _ : state) {
    VecSink sink;
    benchmark::DoNotOptimize(encode_ostrel_stream(bytes, threads(state.range(1)), sink).ok());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
// Args are {progressive, threads}: baseline on 1 thread, progressive on 1 thread, and baseline on
// 4 threads. Real time is used because the work may spread across threads.
BENCHMARK(BM_EncodeStream)->Args({0, 1})->Args({1, 1})->Args({0, 4})->UseRealTime();

void BM_DecodeStream(benchmark::State& state) {
  const zub::Bytes& bytes = jpeg(state.range(0) != 0);
  VecSink encoded;
  (void)encode_ostrel_stream(bytes, threads(state.range(1)), encoded);
  for (auto _ : state) {
    OstrelFileReader reader(threads(state.range(1)));
    VecSink out;
    // The first call feeds the whole stream with the final flag false. Later calls pass no input
    // with the flag true until the reader reports true or an error.
    bool done = !reader.process_buffer(encoded.out, false, out).ok();
    while (!done) {
      auto r = reader.process_buffer({}, true, out);
      done = !r.ok() || r.value();
    }
    benchmark::DoNotOptimize(out.out.size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodeStream)->Args({0, 1})->Args({1, 1})->Args({0, 4})->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
