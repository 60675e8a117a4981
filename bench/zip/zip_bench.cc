// Writing a ZIP entry (CRC-32 + raw DEFLATE level 6 + buffered output) and
// reading it back (inflate + CRC-32 + BLAKE3), on a Debian binary and on text.
#include <fcntl.h>

#include <benchmark/benchmark.h>

#include <string>

#include "util/platform.h"
#include "zip/read_back.h"
#include "zip/writer.h"

namespace {

namespace os = zub::platform;

// Falls back to 1 MiB of 'a' when the file cannot be read, so the benchmarks still run where that
// path is absent.
zub::Bytes sample(const char* path) {
  auto bytes = os::read_file(path);
  return bytes.ok() ? *bytes : zub::Bytes(1 << 20, 'a');
}

std::string bench_path() { return os::current().temp_dir() + "/zub-zip-bench.zip"; }

// The old file is removed first because the open below uses O_EXCL, which fails on an existing
// path.
bool write_zip(const std::string& path, const zub::Bytes& data) {
  (void)os::current().unlink(path);
  auto file = os::File::open(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (!file.ok()) return false;
  zip::ZipWriter w = zip::ZipWriter::create(std::move(*file));
  zip::EntryInfo info;
  info.zip_name = "data";
  auto stream = w.begin(info, data.size(), zip::kDeflated);
  if (!stream.ok()) return false;
  // Data goes in 65536-byte slices, so a 150,000-byte input is written as 65536, 65536 and 18928.
  for (std::size_t at = 0; at < data.size(); at += 65536) {
    const std::size_t n = std::min<std::size_t>(65536, data.size() - at);
    if (!(*stream)->write_all({data.data() + at, n}).ok()) return false;
  }
  // complete closes the entry's stream and comes before finish, which consumes the writer to end
  // the archive.
  if (!w.complete(std::move(*stream)).ok()) return false;
  return std::move(w).finish().ok();
}

void run_write(benchmark::State& state, const char* source) {
  const zub::Bytes data = sample(source);
  const std::string path = bench_path();
  for (auto _ : state) {
    if (!write_zip(path, data)) state.SkipWithError("writing failed");
  }
  // The byte count is the uncompressed input size, not the archive's size.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
  (void)os::current().unlink(path);
}

void run_read(benchmark::State& state, const char* source) {
  const zub::Bytes data = sample(source);
  const std::string path = bench_path();
  // The archive is written once, before timing, so each iteration only reads its entries back.
  if (!write_zip(path, data)) state.SkipWithError("writing failed");
  auto file = os::File::open(path, O_RDONLY);
  for (auto _ : state) {
    auto read = zip::read_entries(*file);
    if (!read.ok()) state.SkipWithError("reading failed");
    benchmark::DoNotOptimize(read);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
  (void)os::current().unlink(path);
}

// The binary and text benchmarks use fixed system paths, and sample covers the case where they are
// absent.
void BM_WriteBinary(benchmark::State& s) { run_write(s, "/usr/bin/cmake"); }
void BM_WriteText(benchmark::State& s) { run_write(s, "/usr/share/common-licenses/GPL-3"); }
void BM_ReadBinary(benchmark::State& s) { run_read(s, "/usr/bin/cmake"); }
void BM_ReadText(benchmark::State& s) { run_read(s, "/usr/share/common-licenses/GPL-3"); }

BENCHMARK(BM_WriteBinary)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadBinary)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadText)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
