// The journal-guided scan with empty change sets (every folder taken from the
// previous snapshot, 20 compared with the disk) against the full input walk,
// over the same 100,000-file source with a warm cache. Each reports
// "vs_walk": the walk's time divided by the scan's (above 1: the scan is
// faster), the walk timed in the same run.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "backup/journal/journal_scan.h"
#include "backup/repo/backup_run.h"
#include "backup/repo/repo.h"
#include "backup/storage/local_storage.h"
#include "util/platform.h"
#include "walk/walk.h"

// g++ 12 at -O2 sees a freed pointer in the inlined destructor of the index
// result that is never one
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"

namespace {

using namespace backup;
using Clock = std::chrono::steady_clock;

constexpr int kFolders = 1000;
constexpr int kFilesPerFolder = 100;

struct Place {
  std::string dir;
  std::string src;
  std::unique_ptr<repo::Repo> repo;
  repo::Id root{};
  repo::LocationMap index;

  Place() {
    auto& os = zub::platform::current();
    dir = os.make_temp_dir(os.temp_dir(), "zub-journal-bench-").value();
    src = dir + "/src";
    ::setenv("ZUB_STATE_DIR", (dir + "/state").c_str(), 1);
    ::mkdir(src.c_str(), 0755);
    for (int d = 0; d < kFolders; ++d) {
      // two levels: 10 groups of 100 folders
      const std::string group = fmt::format("{}/g{}", src, d / 100);
      ::mkdir(group.c_str(), 0755);
      const std::string folder = fmt::format("{}/f{}", group, d);
      ::mkdir(folder.c_str(), 0755);
      for (int f = 0; f < kFilesPerFolder; ++f) {
        const std::string path = fmt::format("{}/file{}.txt", folder, f);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const std::string body = fmt::format("{} {}\n", d, f);
        (void)!::write(fd, body.data(), body.size());
        ::close(fd);
      }
    }
    // settled files, so a second run would reuse every one
    (void)!std::system(fmt::format("find '{}' -exec touch -h -d @1600000000 {{}} +", src).c_str());
    auto made = repo::Repo::init_on(std::make_unique<storage::LocalStorage>(dir + "/repo"),
                                    zub::as_bytes("bench password"), crypto::KdfParams{8192, 1, 1});
    repo = std::make_unique<repo::Repo>(std::move(made.value().repo));
    root = repo::backup(*repo, src, "bench", {}).value().snapshot.tree;
    auto loaded = repo->index();
    index = std::move(loaded).value();
  }
  ~Place() { (void)!std::system(fmt::format("rm -rf '{}'", dir).c_str()); }
};

Place& place() {
  static Place p;
  return p;
}

double walk_seconds() {
  const std::string& src = place().src;
  const auto t0 = Clock::now();
  auto all = pack::collect_with(src, [](const std::string&, const zub::Error&) { return zub::ok(); });
  benchmark::DoNotOptimize(all);
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void BM_FullWalk(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(walk_seconds());
  state.counters["files"] = kFolders * kFilesPerFolder;
}

void BM_JournalScanEmptySets(benchmark::State& state) {
  Place& p = place();
  const repo::BlobSource trees = repo::blob_source(*p.repo, p.index);
  const repo::TreeReader read = [&trees](const repo::Id& id) { return repo::read_tree(trees, id); };
  repo::journal_scan::ChangeSet changes;
  changes.spot_checks = 20;
  double scan = 0, walk = 0;
  for (auto _ : state) {
    std::uint64_t skipped = 0;
    const auto t0 = Clock::now();
    auto outcome = repo::journal_scan::scan(read, p.src, p.root, changes, skipped);
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!std::holds_alternative<repo::journal_scan::Done>(outcome)) {
      state.SkipWithError("the scan was not done");
      return;
    }
    state.SetIterationTime(secs);
    scan += secs;
    walk += walk_seconds();
  }
  state.counters["vs_walk"] = scan > 0 ? walk / scan : 0;
}

BENCHMARK(BM_FullWalk)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_JournalScanEmptySets)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
