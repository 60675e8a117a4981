// The local folder storage against fio on the same disk, in the same run:
//   storage_bench [FOLDER] [PUTS] [READS]
// 1. PUTS (200) objects of 16 MiB written with put, against fio writing as many
//    16 MiB files, each synchronised when closed and at the end.
// 2. READS (100,000) ranged reads of 64 KiB to 1 MiB at random offsets over 50
//    objects of 16 MiB, against fio --rw=randread --ioengine=psync with the
//    same sizes; both read from the page cache (fio with --invalidate=0 over the
//    files it just laid out), so the ratio is the cost of the storage layer.
// 3. The time of one writer-lock take plus release.
// FOLDER defaults to a private folder in $TMPDIR; it is removed at the end.
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include <fmt/format.h>

#include "backup/storage/local_storage.h"
#include "backup/storage/lock.h"
#include "util/platform.h"
#include "util/text.h"

namespace {

using backup::storage::LocalStorage;

constexpr std::size_t kObject = 16u << 20;

double seconds_since(const timespec& start) {
  const timespec now = zub::platform::current().monotonic();
  return static_cast<double>(now.tv_sec - start.tv_sec) + static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
}

double timed_system(const std::string& cmd) {
  const timespec start = zub::platform::current().monotonic();
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", cmd.c_str());
    std::exit(1);
  }
  return seconds_since(start);
}

// Read bandwidth in bytes per second from fio's JSON output.
double fio_read_bw(const std::string& json_path) {
  const auto text = zub::platform::read_file(json_path).value();
  const std::string s(text.begin(), text.end());
  const auto read = s.find("\"read\"");
  const auto bw = s.find("\"bw_bytes\"", read);
  if (read == std::string::npos || bw == std::string::npos) return 0;
  return std::strtod(s.c_str() + s.find(':', bw) + 1, nullptr);
}

// One pack folder, made by the first put: the steady state of a repository,
// where each put pays for its file and one folder synchronisation.
std::string name_of(int i) { return fmt::format("packs/00/{:08x}", i); }

}  // namespace

int main(int argc, char** argv) {
  auto& os = zub::platform::current();
  const bool is_own_folder = argc < 2 || argv[1][0] == '\0';
  const std::string dir = is_own_folder ? os.make_temp_dir(os.temp_dir(), "zub-storage-bench-").value() : argv[1];
  const int puts = argc > 2 ? static_cast<int>(zub::parse_u64(argv[2]).value_or(200)) : 200;
  const int reads = argc > 3 ? static_cast<int>(zub::parse_u64(argv[3]).value_or(100000)) : 100000;
  std::mt19937_64 rng(20261215);
  zub::Bytes data(kObject);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());

  // 1. writes
  LocalStorage storage(dir + "/repo");
  timespec start = os.monotonic();
  for (int i = 0; i < puts; ++i) {
    data[0] = static_cast<std::uint8_t>(i);
    if (auto r = storage.put(name_of(i), data); !r.ok()) {
      std::fprintf(stderr, "put: %s\n", r.error().display().c_str());
      return 1;
    }
  }
  const double ours_write = seconds_since(start);
  (void)os.mkdir(dir + "/fio-w", 0700);
  const double fio_write = timed_system(fmt::format(
      "fio --name=w --directory={}/fio-w --rw=write --bs=1m --ioengine=psync --nrfiles={} --filesize=16m "
      "--file_service_type=sequential --fsync_on_close=1 --end_fsync=1 --output=/dev/null",
      dir, puts));
  (void)std::system(fmt::format("rm -rf '{}/fio-w'", dir).c_str());

  // 2. ranged reads over the first 50 objects
  const int objects = puts < 50 ? puts : 50;
  std::uniform_int_distribution<std::uint32_t> length(64u << 10, 1u << 20);
  std::uint64_t read_bytes = 0;
  for (int i = 0; i < objects; ++i) (void)storage.get_range(name_of(i), 0, 1);  // warm like fio's layout pass
  start = os.monotonic();
  for (int i = 0; i < reads; ++i) {
    const std::uint32_t n = length(rng);
    const std::uint64_t offset = rng() % (kObject - n + 1);
    auto r = storage.get_range(name_of(static_cast<int>(rng() % static_cast<std::uint64_t>(objects))), offset, n);
    if (!r.ok()) {
      std::fprintf(stderr, "get_range: %s\n", r.error().display().c_str());
      return 1;
    }
    read_bytes += r->size();
  }
  const double ours_read_bw = static_cast<double>(read_bytes) / seconds_since(start);
  (void)os.mkdir(dir + "/fio-r", 0700);
  timed_system(fmt::format(
      "fio --name=r --directory={0}/fio-r --rw=randread --bsrange=64k-1m --ioengine=psync --nrfiles={1} "
      "--filesize=16m --file_service_type=random --number_ios={2} --invalidate=0 --output-format=json "
      "--output={0}/fio-r.json",
      dir, objects, reads));
  const double fio_bw = fio_read_bw(dir + "/fio-r.json");

  // 3. the writer lock
  constexpr int kTakes = 50;
  start = os.monotonic();
  for (int i = 0; i < kTakes; ++i) {
    auto lock = backup::repo::Lock::take(storage);
    if (!lock.ok()) {
      std::fprintf(stderr, "take: %s\n", lock.error().display().c_str());
      return 1;
    }
  }
  const double take_ms = seconds_since(start) * 1000 / kTakes;

  std::printf("| measure | zub | fio | ratio | goal |\n|---|---|---|---|---|\n");
  std::printf("| %d puts of 16 MiB | %.2f s | %.2f s | %.2f x its time | <= 1.2 |\n", puts, ours_write, fio_write,
              ours_write / fio_write);
  std::printf("| %d ranged reads 64 KiB-1 MiB | %.0f MB/s | %.0f MB/s | %.2f x its MB/s | >= 0.8 |\n", reads,
              ours_read_bw / 1e6, fio_bw / 1e6, ours_read_bw / fio_bw);
  std::printf("| lock take + release | %.2f ms | | | |\n", take_ms);
  if (is_own_folder) (void)std::system(fmt::format("rm -rf '{}'", dir).c_str());
  return 0;
}
