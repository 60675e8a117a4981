// A 25 MiB PNG file uploaded in 768 KiB pieces through the loopback stand-in
// relay and stored with the real archiver: MB/s of the staging (begin and
// pieces) and of the whole save, the whole save against `zub backup run` of
// the same bytes (the peer: the store's own archiver run, without the relay),
// and how much the vault helper's peak RSS grew (goal: under 16 MiB, since no
// whole file is held in memory).
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include "vault/relay_testing.h"

namespace zub::vault::relay {
namespace {

using nlohmann::json;
using process::testing::ScopedEnv;
using process::testing::TempDir;

constexpr std::int64_t kSize = 25 << 20;

long peak_rss_kib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

std::string zub_program() {
  // the bench lives in <build>/bench/vault
  const std::string self = vault::testing::self_path();
  return self.substr(0, self.rfind("/bench/")) + "/zub";
}

double seconds_of(const std::function<bool()>& f) {
  const auto t = std::chrono::steady_clock::now();
  if (!f()) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

void BM_RelayUpload(benchmark::State& state) {
  TempDir relay_dir, vault_dir, tmp;
  testing::TestRelay relay(relay_dir.path());
  ScopedEnv trust("SSL_CERT_FILE", relay_dir / "ca.pem");
  ScopedEnv tmpdir("TMPDIR", tmp.path());
  keychain::testing::MemoryKeychain keys;
  keychain::ScopedKeychain use_keys(keys);
  const std::string zub = zub_program();
  auto vault = Vault::make(vault_dir / "vault-data", zub, "bench password");
  if (!vault.ok() || !vault->engine({"init", vault->repo()}, true).ok()) {
    return state.SkipWithError("cannot make the vault (is zub built?)");
  }
  PublicConnection c(testing::fast_options());
  if (auto r = c.start(*vault, relay.origin()); !r.ok()) return state.SkipWithError(r.error().message().c_str());
  const long rss_before = peak_rss_kib();
  double stage = 0, whole = 0, peer = 0;
  for (auto _ : state) {
    const json r = relay.control("/upload", {{"size", kSize}, {"piece", 786'432}});
    if (!r["ok"].get<bool>()) return state.SkipWithError("the upload failed");
    stage += r["stage_ms"].get<double>() / 1000;
    whole += (r["stage_ms"].get<double>() + r["end_ms"].get<double>()) / 1000;
    // the peer: the archiver alone on the same bytes, into a repository of its own
    TempDir peer_dir;
    const std::string repo = peer_dir / "repo", src = relay_dir / "upload.bin";
    const auto zub_backup = [&](std::vector<std::string> args) {
      args.insert(args.begin(), "backup");
      args.push_back("--password-stdin");
      auto o = process::run({.program = zub, .args = args, .env = {{"ZUB_STATE_DIR", peer_dir / "state"}}},
                            {.input = "bench password\n"});
      return o.ok() && o->exit_code == 0;
    };
    if (!zub_backup({"init", repo})) return state.SkipWithError("zub backup init failed");
    const double s = seconds_of([&] { return zub_backup({"run", repo, src}); });
    if (s < 0) return state.SkipWithError("zub backup run failed");
    peer += s;
  }
  const double mb = static_cast<double>(kSize) * static_cast<double>(state.iterations()) / 1e6;
  state.counters["stage_MBps"] = mb / stage;
  state.counters["save_MBps"] = mb / whole;
  state.counters["peer_MBps"] = mb / peer;
  state.counters["save_vs_peer"] = peer / whole;
  state.counters["rss_growth_MiB"] = static_cast<double>(peak_rss_kib() - rss_before) / 1024;
  c.stop();
}
BENCHMARK(BM_RelayUpload)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace zub::vault::relay

BENCHMARK_MAIN();
