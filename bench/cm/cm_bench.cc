// Size and speed of the context-mixing codec at level 6 (what block codec 3
// writes) on a text corpus from Debian's own files: the common licences and
// uncompressed man pages, beside xz at preset 9 with the extreme flag.
//
// ZUB_CM_BENCH_KIB sets the corpus size (default 2048 KiB).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "zub_cm.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Returns the full paths of the entries, skipping any name that starts with a dot (".", ".." and
// hidden files). They are sorted so the corpus is assembled in the same order on every run. A
// directory that cannot be opened yields an empty list.
std::vector<std::string> list_dir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') names.push_back(dir + "/" + e->d_name);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Appends the file's bytes unchanged; a file that cannot be opened leaves the stream failed, so
// nothing is appended.
void append_file(Bytes& out, const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  out.insert(out.end(), std::istreambuf_iterator<char>(f), {});
}

// Appends the gzip-decompressed contents in 64 KiB reads; a negative gzread result also ends the
// loop, keeping whatever was appended before it.
void append_gz(Bytes& out, const std::string& path) {
  gzFile f = ::gzopen(path.c_str(), "rb");
  if (f == nullptr) return;
  char buf[65536];
  int n;
  while ((n = ::gzread(f, buf, sizeof buf)) > 0) out.insert(out.end(), buf, buf + n);
  ::gzclose(f);
}

// Built once, on first call, as a function-local static: the licences first, then the gzipped man
// pages of sections 1, 3 and 8, in sorted order.
const Bytes& corpus() {
  static const Bytes data = [] {
    std::size_t cap = 2048 * 1024;
    // The variable is in KiB, so "512" gives a cap of 524288 bytes.
    if (const char* v = std::getenv("ZUB_CM_BENCH_KIB")) cap = std::strtoull(v, nullptr, 10) * 1024;
    Bytes out;
    for (const auto& p : list_dir("/usr/share/common-licenses")) {
      // The cap is checked before each append, so the last file added can overshoot it.
      if (out.size() >= cap) break;
      append_file(out, p);
    }
    for (const char* section : {"/usr/share/man/man1", "/usr/share/man/man3", "/usr/share/man/man8"}) {
      for (const auto& p : list_dir(section)) {
        if (out.size() >= cap) break;
        if (p.size() > 3 && p.compare(p.size() - 3, 3, ".gz") == 0) append_gz(out, p);
      }
    }
    // Trims the overshoot, e.g. 2100000 bytes gathered against a cap of 2097152 leaves 2097152.
    out.resize(std::min(out.size(), cap));
    return out;
  }();
  return data;
}

// bits_per_byte is output bits per input byte, e.g. 500000 bytes out of 2097152 in gives about
// 1.91.
void report(benchmark::State& state, std::size_t in, std::size_t out) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in));
  state.counters["in_bytes"] = static_cast<double>(in);
  state.counters["out_bytes"] = static_cast<double>(out);
  state.counters["bits_per_byte"] = 8.0 * static_cast<double>(out) / static_cast<double>(in);
}

void BM_CmCompress(benchmark::State& state) {
  const Bytes& in = corpus();
  Bytes out(zub_cm_bound(in.size()));
  std::uint64_t n = 0;
  for (auto _ : state) {
    // n receives the compressed length and is reported after the loop.
    if (zub_cm_compress(in.data(), in.size(), out.data(), out.size(), &n, 6) != 0) {
      state.SkipWithError("compress failed");
      return;
    }
  }
  report(state, in.size(), n);
}

void BM_CmDecompress(benchmark::State& state) {
  const Bytes& in = corpus();
  Bytes packed(zub_cm_bound(in.size()));
  std::uint64_t n = 0;
  // Compressed once outside the loop so only decoding is timed; a bad stream would show up in the
  // round-trip comparison inside the loop.
  zub_cm_compress(in.data(), in.size(), packed.data(), packed.size(), &n, 6);
  Bytes back(in.size());
  std::uint64_t m = 0;
  for (auto _ : state) {
    // The comparison with the input sits inside the timed loop, so its cost counts toward the
    // decode time.
    if (zub_cm_decompress(packed.data(), n, back.data(), back.size(), &m) != 0 || back != in) {
      state.SkipWithError("decompress failed");
      return;
    }
  }
  report(state, in.size(), n);
}

void BM_Xz9e(benchmark::State& state) {
  const Bytes& in = corpus();
  Bytes out(lzma_stream_buffer_bound(in.size()));
  std::size_t n = 0;
  for (auto _ : state) {
    // n is the output position that lzma_easy_buffer_encode advances, so it must restart at 0 on
    // every pass or a second pass would write after the first.
    n = 0;
    if (lzma_easy_buffer_encode(9 | LZMA_PRESET_EXTREME, LZMA_CHECK_CRC64, nullptr, in.data(), in.size(),
                                out.data(), &n, out.size()) != LZMA_OK) {
      state.SkipWithError("xz failed");
      return;
    }
  }
  report(state, in.size(), n);
}

}  // namespace

// One pass each, reported in milliseconds.
BENCHMARK(BM_CmCompress)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_CmDecompress)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Xz9e)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_MAIN();
