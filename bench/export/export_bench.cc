// ZIP export of a 64 MiB archive (64 text-like files, zstd blocks): decode,
// deflate at level 6, write, read back and verify, by reader thread count.
// Deflating on the calling thread bounds it: zlib level 6 alone manages about
// 45 MB/s on this data.
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "archive/testing.h"
#include "export/zip_export.h"

namespace {

constexpr int kFiles = 64;
constexpr std::size_t kFileSize = 1 << 20;

std::string text_file(int seed) {
  std::string s;
  for (std::uint64_t i = 0; s.size() < kFileSize; ++i)
    s += fmt::format("{} entry {} value {:x}\n", seed, i, (i * 0x9E3779B97F4A7C15ull) >> 40);
  s.resize(kFileSize);
  return s;
}

void BM_ExportZip(benchmark::State& state) {
  pack::testing::TempDir dir;
  pack::testing::ArchiveBuilder b;
  std::vector<format::FileEntry> entries;
  for (int i = 0; i < kFiles; ++i) entries.push_back(b.file(fmt::format("f{}.txt", i), text_file(i)));
  b.add_full_snapshot(1'700'000'000, std::move(entries));
  b.finish();
  const std::string archive_path = dir.path("bench.zub"), zip = dir.path("bench.zip");
  pack::testing::write_file(archive_path, b.bytes());
  auto archive = pack::Archive::open(archive_path);
  if (!archive.ok()) return state.SkipWithError(archive.error().message().c_str());
  // the progress lines would swamp the results
  std::fflush(stderr);
  const int saved = ::dup(2);
  const int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, 2);
  for (auto _ : state) {
    auto r = pack::export_zip(*archive, std::nullopt, {}, zip, static_cast<std::size_t>(state.range(0)));
    if (!r.ok()) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    state.counters["zip_ratio"] = static_cast<double>(r->zip_bytes) / static_cast<double>(r->data_bytes);
    ::unlink(zip.c_str());
  }
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  ::close(null);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kFiles * kFileSize);
}
BENCHMARK(BM_ExportZip)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
