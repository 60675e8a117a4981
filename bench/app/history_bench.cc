// The window's state: the last record of each of 10 plans, each history of
// 1k, 10k or 100k lines. The peer is the plain way (parse every line, keep the
// last), measured in the same run on the same files: read_history reads from
// the end and stops at `limit`, keeping the whole-file UTF-8 rule.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <string>

#include "plans/history.h"
#include "plans/records_json.h"
#include "plans/store.h"
#include "util/bytes.h"
#include "util/platform.h"

namespace {

struct Histories {
  std::string dir;
  explicit Histories(int lines) {
    char tmpl[] = "/tmp/zub-history-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    ::setenv("ZUB_APP_DIR", dir.c_str(), 1);
    plans::RunRecord r;
    r.trigger = "schedule";
    r.outcome = plans::Outcome::ok;
    r.message = "snapshot saved";
    r.files = 12345;
    r.bytes = 987654321;
    std::string text;
    for (int i = 0; i < lines; ++i) {
      r.started = 1700000000 + i;
      r.finished = r.started + 30;
      r.snapshot_seq = static_cast<std::uint64_t>(i);
      text += plans::compact_json(r) + "\n";
    }
    for (int p = 0; p < 10; ++p) {
      const std::string id = "p" + std::to_string(p);
      plans::append_history(id, r);  // makes the folder and the file
      auto f = zub::platform::File::open(*plans::history_path(id), O_WRONLY | O_TRUNC);
      (void)f->write_all(zub::as_bytes(text));
    }
  }
  ~Histories() {
    const std::string cmd = "rm -rf '" + dir + "'";
    (void)!::system(cmd.c_str());
  }
};

void BM_LastRecordOfTenPlans(benchmark::State& state) {
  Histories h(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    for (int p = 0; p < 10; ++p) benchmark::DoNotOptimize(plans::read_history("p" + std::to_string(p), 1));
  }
}

// The peer: every line parsed, the newest kept.
void BM_LastRecordOfTenPlansParsingAll(benchmark::State& state) {
  Histories h(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    for (int p = 0; p < 10; ++p) {
      auto bytes = zub::platform::read_file(*plans::history_path("p" + std::to_string(p)));
      std::string_view text = zub::as_text(*bytes);
      std::optional<plans::RunRecord> last;
      std::size_t start = 0;
      while (start < text.size()) {
        const std::size_t nl = text.find('\n', start);
        if (auto r = plans::parse_run_record(text.substr(start, nl - start)); r.ok()) last = std::move(r).value();
        if (nl == std::string_view::npos) break;
        start = nl + 1;
      }
      benchmark::DoNotOptimize(last);
    }
  }
}

BENCHMARK(BM_LastRecordOfTenPlans)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LastRecordOfTenPlansParsingAll)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
