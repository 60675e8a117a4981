/*
 * Runs Counted over an in-memory storage. It checks the counters after each kind of call, the
 * exact totals after concurrent calls, and the text that report_requests writes for storages
 * created by register_storage.
 */
#include "backup/storage/counted.h"

#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "backup/storage/remote.h"
#include "backup/storage/testing.h"

namespace backup::storage {
namespace {

using testing::MemoryStorage;

// Same field order as totals() and the printed form, so one brace list describes a whole counter
// block.
struct Totals {
  std::uint64_t gets, ranged, puts, deletes, lists, down, up;
  bool operator==(const Totals&) const = default;
};

Totals totals(const Counted& c) {
  const auto& n = c.counts();
  return {n.gets.load(), n.ranged_gets.load(), n.puts.load(), n.deletes.load(),
          n.lists.load(), n.bytes_down.load(), n.bytes_up.load()};
}

std::ostream& operator<<(std::ostream& os, const Totals& t) {
  return os << t.gets << " " << t.ranged << " " << t.puts << " " << t.deletes << " " << t.lists << " " << t.down
            << " " << t.up;
}

zub::Bytes bytes(std::size_t n) { return zub::Bytes(n, 0x5a); }

TEST(Counted, CountsRequestsAndBytesOfSuccesses) {
  auto inner = std::make_shared<MemoryStorage>();
  Counted c(inner, std::make_shared<RequestCounts>());
  struct Step {
    const char* what;
    std::function<void()> run;
    Totals after;
  };
  // Each after value is cumulative. A refused put_new raises puts to 3 but leaves bytes_up at 120,
  // and a range past the end (95+10 > 100) counts a ranged get but no bytes.
  const Step steps[] = {
      {"missing get", [&] { EXPECT_FALSE(c.get("config").ok()); }, {1, 0, 0, 0, 0, 0, 0}},
      {"put", [&] { EXPECT_TRUE(c.put("config", bytes(100)).ok()); }, {1, 0, 1, 0, 0, 0, 100}},
      {"put_new", [&] { EXPECT_TRUE(c.put_new("locks/writer", bytes(20)).ok()); }, {1, 0, 2, 0, 0, 0, 120}},
      {"refused put_new", [&] { EXPECT_FALSE(c.put_new("locks/writer", bytes(20)).ok()); }, {1, 0, 3, 0, 0, 0, 120}},
      {"get", [&] { EXPECT_EQ(c.get("config").value().size(), 100u); }, {2, 0, 3, 0, 0, 100, 120}},
      {"empty range", [&] { EXPECT_TRUE(c.get_range("config", 5, 0).value().empty()); }, {2, 1, 3, 0, 0, 100, 120}},
      {"range", [&] { EXPECT_EQ(c.get_range("config", 5, 10).value().size(), 10u); }, {2, 2, 3, 0, 0, 110, 120}},
      {"range past the end", [&] { EXPECT_FALSE(c.get_range("config", 95, 10).ok()); }, {2, 3, 3, 0, 0, 110, 120}},
      {"delete", [&] { EXPECT_TRUE(c.remove("locks/writer").ok()); }, {2, 3, 3, 1, 0, 110, 120}},
      {"list", [&] { EXPECT_EQ(c.list("").value().size(), 1u); }, {2, 3, 3, 1, 1, 110, 120}},
      {"uncounted", [&] {
         EXPECT_EQ(c.describe(), "memory");
         EXPECT_TRUE(c.clear_partial().ok());
         EXPECT_EQ(c.concurrency(), 4u);
       }, {2, 3, 3, 1, 1, 110, 120}},
  };
  for (const auto& s : steps) {
    s.run();
    EXPECT_EQ(totals(c), s.after) << s.what;
  }
  // a copy counts into the same block
  Counted copy = c;
  EXPECT_TRUE(copy.get("config").ok());
  EXPECT_EQ(totals(c).gets, 3u);
}

TEST(Counted, ExactTotalsFromEightThreads) {
  Counted c(std::make_shared<MemoryStorage>(), std::make_shared<RequestCounts>());
  ASSERT_TRUE(c.put("config", bytes(64)).ok());
  constexpr int kThreads = 8, kRounds = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        (void)c.get("config");
        (void)c.get_range("config", 0, 16);
        (void)c.put("snapshots/" + std::to_string(t), bytes(8));
        (void)c.remove("pins/none");
        (void)c.list("index/");
      }
    });
  for (auto& t : threads) t.join();
  constexpr std::uint64_t n = kThreads * kRounds;
  // With n = 4000, puts include the one setup put (n + 1) and up its 64 bytes; down is 64 per get
  // plus 16 per range. The removes of a missing name count as deletes.
  EXPECT_EQ(totals(c), (Totals{n, n, n + 1, n, n, n * 64 + n * 16, n * 8 + 64}));
}

// Writes the report to a temporary file and reads it all back as text.
std::string report_text() {
  std::FILE* f = std::tmpfile();
  report_requests(f);
  std::rewind(f);
  std::string out;
  char buf[4096];
  std::size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, got);
  std::fclose(f);
  return out;
}

TEST(Counted, ReportLinesInRegistrationOrder) {
  auto first = register_storage("s3://report-a/home/", std::make_shared<MemoryStorage>());
  auto second = register_storage("s3://report-b", std::make_shared<MemoryStorage>());
  ASSERT_TRUE(first.put("big", zub::Bytes(5 * 1024 * 1024, 1)).ok());
  ASSERT_TRUE(first.put("small", zub::Bytes(1023, 1)).ok());
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(second.get("small-" + std::to_string(i)).ok());
  ASSERT_TRUE(second.put("x", zub::Bytes(1536, 1)).ok());
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(second.get("x").ok());
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(second.get_range("x", 0, 0).ok());
  ASSERT_TRUE(first.get("small").ok());
  const std::string report = report_text();
  // Traced from the steps above. a has 1 GET (the 1023-byte small) and uploaded 5 MiB + 1023 B,
  // printed as 5.0 MB. b has 4 failed + 4 whole + 9 ranged = 17 GET, 4 × 1536 = 6144 B down
  // printed as 6.0 KB, and 1536 B up printed as 1.5 KB.
  const std::string a = "s3://report-a/home/: 1 GET (0 ranged), 2 PUT, 0 DELETE, 0 LIST; 1023 B down, 5.0 MB up\n";
  const std::string b = "s3://report-b: 17 GET (9 ranged), 1 PUT, 0 DELETE, 0 LIST; 6.0 KB down, 1.5 KB up\n";
  // find allows other lines in the report; the order check asserts only that a comes before b.
  const auto at_a = report.find(a), at_b = report.find(b);
  ASSERT_NE(at_a, std::string::npos) << report;
  ASSERT_NE(at_b, std::string::npos) << report;
  EXPECT_LT(at_a, at_b);
}

}  // namespace
}  // namespace backup::storage
