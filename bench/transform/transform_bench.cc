// Throughput of the x86 branch conversion, a whole bcj-x86 trial (encode plus
// verification), and the weight byte-plane layouts on 256 KiB pieces.
#include <random>

#include <benchmark/benchmark.h>

#include "transform/bcj_x86.h"
#include "transform/trials.h"
#include "util/platform.h"
#include "weights/layout.h"
#include "weights/stored_piece.h"

namespace {

// Takes the first of three system binaries that reads successfully. If none does, it falls back to
// 1 MiB (1 << 20 bytes) of one repeated byte value, so the benchmarks still run.
zub::Bytes load_binary() {
  for (const char* p : {"/usr/bin/cmake", "/usr/bin/bash", "/usr/bin/ls"}) {
    auto r = zub::platform::read_file(p);
    if (r.ok()) return std::move(r).value();
  }
  return zub::Bytes(1 << 20, 0xE8);
}

const zub::Bytes& binary() {
  // The static is built once, on the first call, and every benchmark below reads that same sample.
  static const zub::Bytes b = load_binary();
  return b;
}

void BM_BcjX86Encode(benchmark::State& state) {
  zub::Bytes buf = binary();
  for (auto _ : state) {
    // Reassigning from the shared sample each pass gives every conversion the same input, whatever
    // the previous pass left in buf. The copy is timed together with the conversion.
    buf = binary();
    benchmark::DoNotOptimize(transform::bcj_x86(buf, true));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buf.size()));
}
BENCHMARK(BM_BcjX86Encode)->Unit(benchmark::kMillisecond);

void BM_TrialsExecutable(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(transform::trials(binary()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * binary().size()));
}
BENCHMARK(BM_TrialsExecutable)->Unit(benchmark::kMillisecond);

void BM_WeightsEncode(benchmark::State& state) {
  // A fixed seed makes the same piece on every run. Each byte is the low 8 bits of one 32-bit
  // draw.
  std::mt19937 rng(1);
  zub::Bytes piece(weights::kPieceLength);
  for (auto& b : piece) b = static_cast<std::uint8_t>(rng());
  // DenseRange(1, 3) runs this once for each layout value 1, 2 and 3, and each is reported
  // separately.
  const auto layout = static_cast<std::uint8_t>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(weights::encode(piece, layout));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * piece.size()));
}
BENCHMARK(BM_WeightsEncode)->DenseRange(1, 3);

void BM_WeightsDecode(benchmark::State& state) {
  std::mt19937 rng(2);
  zub::Bytes piece(weights::kPieceLength);
  for (auto& b : piece) b = static_cast<std::uint8_t>(rng());
  const auto layout = static_cast<std::uint8_t>(state.range(0));
  // The input is the random piece itself, not something encode produced.
  for (auto _ : state) benchmark::DoNotOptimize(weights::decode(piece, layout));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * piece.size()));
}
BENCHMARK(BM_WeightsDecode)->DenseRange(1, 3);

void BM_ChooseStoredWithBase(benchmark::State& state) {
  std::mt19937 rng(3);
  zub::Bytes piece(weights::kPieceLength), base(weights::kPieceLength);
  for (std::size_t i = 0; i < piece.size(); ++i) {
    piece[i] = static_cast<std::uint8_t>(rng() & 0x0F);
    // Piece bytes lie in 0..15. Base copies them except at indices divisible by 97 (0, 97, 194,
    // …), where it holds 0, so the two differ in at most one byte in every 97.
    base[i] = (i % 97) ? piece[i] : 0;
  }
  for (auto _ : state) benchmark::DoNotOptimize(weights::choose_stored(piece, 1, zub::ByteView(base)));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * piece.size()));
}
BENCHMARK(BM_ChooseStoredWithBase)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
