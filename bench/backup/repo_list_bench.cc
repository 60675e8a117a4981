// Listing a repository and loading its index, beside restic on a repository of
// the same shape measured in the same run (both include their key derivation):
//   BM_ZubList / BM_ResticSnapshots   `zub backup list` and `restic snapshots`
//                                     over 1,000 snapshots
//   BM_ZubIndex                       open + Repo::index over 2,000,000 entries
//                                     in 200 segments
// The repositories are made once in $ZUB_BENCH_WORK (default
// /tmp/zub-repo-bench) and kept for later runs; restic's 1,000 snapshots come
// from real `restic backup` runs, eight at a time, which takes minutes.
// Passwords go over standard input and RESTIC_PASSWORD; nothing here is secret.
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "backup/crypto/envelope.h"
#include "backup/repo/index_segment_record.h"
#include "backup/repo/repo.h"
#include "backup/storage/local_storage.h"
#include "util/blake3.h"

namespace {

using namespace backup;
namespace fs = std::filesystem;

constexpr int kSnapshots = 1000;
constexpr int kSegments = 200;
constexpr int kEntriesPerSegment = 10000;
constexpr const char* kPassword = "benchmark password";

std::string work() {
  const char* w = std::getenv("ZUB_BENCH_WORK");
  return w ? w : "/tmp/zub-repo-bench";
}

std::string zub_binary() {
  const char* b = std::getenv("ZUB_BIN");
  return b ? b : "build/zub";
}

int run(const std::string& command) { return std::system(command.c_str()); }

void store(repo::Repo& r, std::uint8_t kind, const std::string& folder, zub::ByteView record) {
  const auto sealed = r.seal_packed(kind, r.id(), record).value();
  (void)r.storage().put(folder + repo::hex(zub::blake3::hash(sealed)), sealed);
}

// A zub repository with kSnapshots snapshots and kSegments index segments.
void make_zub_repo(const std::string& path) {
  if (fs::exists(path + "/config")) return;
  ::setenv("ZUB_STATE_DIR", (work() + "/state").c_str(), 1);
  auto created = repo::Repo::init_on(std::make_unique<storage::LocalStorage>(path), zub::as_bytes(kPassword),
                                     crypto::KdfParams{65536, 3, 1});
  auto& r = created.value().repo;
  for (int i = 1; i <= kSnapshots; ++i) {
    repo::Snapshot s;
    s.seq = static_cast<std::uint64_t>(i);
    s.time = 1700000000 + i;
    s.host = "bench";
    s.source = "/home/user/documents";
    store(r, crypto::kSnapshot, "snapshots/", s.encode());
  }
  std::uint64_t n = 0;
  for (int seg = 0; seg < kSegments; ++seg) {
    std::vector<repo::IndexEntry> entries(kEntriesPerSegment);
    for (auto& e : entries) {
      e.id = zub::blake3::hash(zub::as_bytes(fmt::format("blob {}", n)));
      e.location = {zub::blake3::hash(zub::as_bytes(fmt::format("pack {}", n / 500))), (n % 500) * 70000, 70000, 1};
      ++n;
    }
    store(r, crypto::kIndexSegment, "index/", repo::encode_index_segment(entries));
  }
}

// A restic repository with kSnapshots snapshots of a small folder.
void make_restic_repo(const std::string& path) {
  if (fs::exists(path + "/config") && fs::exists(work() + "/restic-done")) return;
  fs::create_directories(work() + "/src");
  std::ofstream(work() + "/src/a.txt") << "a small file\n";
  ::setenv("RESTIC_PASSWORD", kPassword, 1);
  if (!fs::exists(path + "/config")) run(fmt::format("restic init -q -r '{}' >/dev/null", path));
  // backups take a shared lock: eight run at once
  run(fmt::format("seq {} | xargs -P 8 -I{{}} restic backup -q --force -r '{}' '{}/src' >/dev/null", kSnapshots, path,
                  work()));
  std::ofstream(work() + "/restic-done") << "1\n";
}

void BM_ZubList(benchmark::State& state) {
  make_zub_repo(work() + "/zub");
  const std::string cmd = fmt::format("printf '%s\\n' '{}' | ZUB_STATE_DIR='{}/state' '{}' backup list '{}/zub' "
                                      "--password-stdin >/dev/null",
                                      kPassword, work(), zub_binary(), work());
  for (auto _ : state) benchmark::DoNotOptimize(run(cmd));
}

void BM_ResticSnapshots(benchmark::State& state) {
  make_restic_repo(work() + "/restic");
  const std::string cmd = fmt::format("RESTIC_PASSWORD='{}' restic snapshots -q --no-lock -r '{}/restic' >/dev/null",
                                      kPassword, work());
  for (auto _ : state) benchmark::DoNotOptimize(run(cmd));
}

void BM_ZubIndex(benchmark::State& state) {
  make_zub_repo(work() + "/zub");
  for (auto _ : state) {
    auto r = repo::Repo::open_on(std::make_unique<storage::LocalStorage>(work() + "/zub"),
                                 crypto::Unlock::with_password(zub::as_bytes(kPassword)));
    auto map = r.value().index();
    benchmark::DoNotOptimize(map.value().size());
  }
  state.counters["entries"] = static_cast<double>(kSegments) * kEntriesPerSegment;
}

BENCHMARK(BM_ZubList)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_ResticSnapshots)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_ZubIndex)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
