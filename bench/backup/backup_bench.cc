// The backup side's costs beside peers measured in the same run, on the same
// bytes: blob encoding plus sealing against `zstd -3 --single-thread`, chunk
// ids against `b3sum --keyed --num-threads 1`, and the password derivation at
// the defaults against the `argon2` command. Each benchmark reports
// "vs_peer": the peer's time divided by ours (above 1: we are faster).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "backup/crypto/envelope.h"
#include "backup/crypto/hash.h"
#include "backup/crypto/kdf.h"
#include "backup/crypto/random.h"
#include "backup/crypto/testing.h"
#include "backup/repo/blob_payload.h"
#include "util/platform.h"

namespace {

using namespace backup;
using Clock = std::chrono::steady_clock;

// Inputs are cut into 1 MiB pieces for the encode, seal and digest loops, and the corpus stops at
// 32 MiB.
constexpr std::size_t kChunk = 1 << 20;
constexpr std::size_t kTotal = 32 << 20;

// Mixed data: Debian's documentation and programs, one after another.
void gather(const std::string& dir, zub::Bytes& out, int depth) {
  // Stops once 32 MiB are gathered or the walk is more than four levels below its starting folder.
  if (out.size() >= kTotal || depth > 4) return;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
  ::closedir(d);
  // Names are sorted because readdir order is unspecified, so repeated runs on one machine read
  // the same bytes in the same order.
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    // Once the corpus is full, the remaining names are skipped rather than opened.
    if (n == "." || n == ".." || out.size() >= kTotal) continue;
    const std::string p = dir + "/" + n;
    struct stat st;
    // lstat does not follow symbolic links, so links are neither directories nor regular files
    // here and are skipped, which keeps the walk from looping.
    if (::lstat(p.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      gather(p, out, depth + 1);
    } else if (S_ISREG(st.st_mode) && st.st_size > 0 && st.st_size < (8 << 20)) {
      auto b = zub::platform::read_file(p);
      // Files that fail to read are skipped without notice.
      if (b.ok()) out.insert(out.end(), b->begin(), b->end());
    }
  }
}

const zub::Bytes& mixed() {
  // Built once on first use and shared by every benchmark; /usr/bin only adds bytes if
  // /usr/share/doc gave less than 32 MiB.
  static const zub::Bytes data = [] {
    zub::Bytes d;
    gather("/usr/share/doc", d, 0);
    gather("/usr/bin", d, 0);
    // Trims the last file's overshoot: a 3 MiB file appended at 31 MiB leaves 34 MiB, cut back to
    // 32.
    d.resize(std::min(d.size(), kTotal));
    return d;
  }();
  return data;
}

const crypto::testing::TempFile& mixed_file() {
  // The peers read this file, so they see exactly the bytes the in-process code works on; it is
  // made once for the whole run.
  static const crypto::testing::TempFile f(mixed());
  return f;
}

// Wall time of one run of a shell command, best of three.
double command_seconds(const std::string& cmd) {
  double best = 1e9;
  for (int i = 0; i < 3; ++i) {
    const auto t0 = Clock::now();
    // A nonzero exit status, such as a missing tool, returns 0, which measure reports as vs_peer 0
    // instead of a ratio.
    if (std::system(cmd.c_str()) != 0) return 0;
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

template <class F>
void measure(benchmark::State& state, double peer_seconds, std::size_t bytes, F body) {
  // Ours is the best single iteration, set against the peer's best of three.
  double ours = 1e9;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    body();
    ours = std::min(ours, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  // A byte count of 0 leaves out throughput, as the password benchmark does.
  if (bytes) state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["vs_peer"] = peer_seconds > 0 ? peer_seconds / ours : 0;
}

void BM_EncodeBlobAndSeal(benchmark::State& state) {
  const zub::Bytes& data = mixed();
  const crypto::Key32 key = crypto::random_key().value();
  const zub::Bytes context(32, 1);
  // The peer is timed once, before the measured loop, and its time includes process start-up.
  const double peer = command_seconds("zstd -3 --single-thread -q -c " + mixed_file().path() + " > /dev/null");
  measure(state, peer, data.size(), [&] {
    // The last piece may be short: a 5.5 MiB corpus gives five 1 MiB pieces and one of 0.5 MiB.
    for (std::size_t at = 0; at < data.size(); at += kChunk) {
      const zub::ByteView piece = zub::ByteView(data).subspan(at, std::min(kChunk, data.size() - at));
      const zub::Bytes payload = repo::encode_blob(piece).value();
      benchmark::DoNotOptimize(crypto::seal(key, crypto::kDataBlob, context, payload).value().size());
    }
  });
}
// MinTime(2) keeps iterating for at least two seconds.
BENCHMARK(BM_EncodeBlobAndSeal)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_ChunkIds(benchmark::State& state) {
  const zub::Bytes& data = mixed();
  const crypto::Key32 key = crypto::random_key().value();
  // The key goes to a file so the peer command can take it on standard input.
  const crypto::testing::TempFile key_file(key.view());
  const double peer =
      command_seconds("b3sum --keyed --num-threads 1 " + mixed_file().path() + " < " + key_file.path() + " > /dev/null");
  measure(state, peer, data.size(), [&] {
    for (std::size_t at = 0; at < data.size(); at += kChunk) {
      const zub::ByteView piece = zub::ByteView(data).subspan(at, std::min(kChunk, data.size() - at));
      // One digest per 1 MiB piece, whereas the peer hashes the whole file once.
      benchmark::DoNotOptimize(crypto::keyed_digest(key, piece));
    }
  });
}
BENCHMARK(BM_ChunkIds)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_PasswordKekDefaults(benchmark::State& state) {
  // The text is 32 characters and the same string is the argon2 command's salt, so both sides
  // derive from one salt; std::copy writes 32 bytes, so Salt must hold at least that many.
  const crypto::Salt salt = [] {
    crypto::Salt s;
    const std::string_view text = "zub-argon2-bench-salt-of-32-byte";
    std::copy(text.begin(), text.end(), s.begin());
    return s;
  }();
  const double peer = command_seconds(
      "printf %s 'bench password' | argon2 zub-argon2-bench-salt-of-32-byte -id -t 3 -k 65536 -p 1 -l 32 -r > /dev/null");
  measure(state, peer, 0, [&] {
    // The empty braces give the default parameters, which the peer command's flags have to match
    // for the ratio to compare like with like.
    benchmark::DoNotOptimize(crypto::password_kek(zub::as_bytes("bench password"), salt, {}).value().data());
  });
}
// Exactly five derivations are timed.
BENCHMARK(BM_PasswordKekDefaults)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
