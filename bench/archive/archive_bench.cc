// Opening and listing a large archive: one million entries in a full segment and
// a chain of 64 chained segments on top, each keeping the previous list and
// adding a few files. The archive is built by a child process so that the peak
// memory reported (max_rss_mib) is that of opening and listing alone.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "archive/archive.h"
#include "archive/testing.h"

namespace {

// One million file entries share 1024 chunks of 64 bytes, and 64 chained snapshots are laid on top
// of them.
constexpr std::uint32_t kEntries = 1'000'000;
constexpr std::uint32_t kChunks = 1024;
constexpr int kChained = 64;

void build(const std::string& path) {
  pack::testing::ArchiveBuilder b(pack::kFormatVersion, 1);
  // One 64 KiB block (64 × 1024) holds every chunk; chunk c starts at offset c × 64.
  const std::string data(64 * kChunks, 'd');
  const std::uint32_t block = b.add_block(zub::as_bytes(data), codec::kZstd);
  for (std::uint32_t c = 0; c < kChunks; ++c) b.add_chunk(block, c * 64, 64);
  auto entry = [&](std::uint32_t i) {
    format::FileEntry e;
    // The i % 997 term spreads the names over 997 folders, and the file number keeps every name
    // unique.
    e.name = "folder" + std::to_string(i % 997) + "/file-" + std::to_string(i) + ".txt";
    e.size = e.stored = 64;
    e.mtime = 1'700'000'000 + i;
    e.mode = 0644;
    e.chunks = {i % kChunks};
    return e;
  };
  std::vector<format::FileEntry> entries;
  entries.reserve(kEntries);
  for (std::uint32_t i = 0; i < kEntries; ++i) entries.push_back(entry(i));
  b.add_full_snapshot(1'700'000'000, std::move(entries));
  b.finish();
  // count follows the length of the list: it starts at 1,000,000, grows by 4 per chained snapshot,
  // and reaches 1,000,256.
  std::uint32_t count = kEntries;
  for (int s = 1; s <= kChained; ++s) {
    format::Snapshot snap;
    snap.time = 1'700'000'000 + s * 86400;
    // New indices start at kEntries + s × 4, so for s = 1 they run 1,000,004 to 1,000,007 and
    // never repeat across snapshots.
    for (std::uint32_t k = 0; k < 4; ++k) snap.entries.push_back(entry(kEntries + s * 4 + k));
    snap.edits = {{format::Edit::kCopy, 0, count}, {format::Edit::kNew, 0, 4}};
    count += 4;
    b.add_snapshot(std::move(snap));
    b.finish(true);
  }
  pack::testing::write_file(path, b.bytes());
}

std::string archive_path() {
  static const std::string path = [] {
    const std::string p = zub::platform::current().temp_dir() + "/zub-archive-bench-" +
                          std::to_string(zub::platform::current().pid()) + ".zub";
    // Building in a forked child keeps the builder's memory out of this process's ru_maxrss. _exit
    // skips the parent's exit handlers in the child.
    const pid_t child = fork();
    if (child == 0) {
      build(p);
      _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return p;
  }();
  return path;
}

void BM_OpenAndList(benchmark::State& state) {
  const std::string path = archive_path();
  // The listing goes to /dev/null, so only the work of opening and listing is measured.
  std::FILE* sink = std::fopen("/dev/null", "w");
  for (auto _ : state) {
    auto a = pack::Archive::open(path);
    if (!a.ok()) {
      state.SkipWithError(a.error().message().c_str());
      break;
    }
    if (!a->list_to(sink, std::nullopt).ok()) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(a->index().snapshots.size());
  }
  std::fclose(sink);
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  // On Linux ru_maxrss is in kibibytes, so dividing by 1024 gives MiB.
  state.counters["max_rss_mib"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_OpenAndList)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Open(benchmark::State& state) {
  const std::string path = archive_path();
  for (auto _ : state) {
    auto a = pack::Archive::open(path);
    benchmark::DoNotOptimize(a.ok());
  }
}
BENCHMARK(BM_Open)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  (void)zub::platform::current().unlink(archive_path());
  return 0;
}
