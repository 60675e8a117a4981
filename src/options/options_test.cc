/*
 * Tests that human() prints byte counts in B, KB, MB or GB with one decimal, that Options::make
 * picks threads per mode, that block sizes are clamped, and that PackStats::summary builds its
 * lines. Processor counts are faked by a PlatformWrapper subclass put in place with
 * ScopedPlatform.
 */
#include "options/options.h"

#include <gtest/gtest.h>

#include "util/platform.h"

namespace pack {
namespace {

TEST(Human, MatchesTheDocumentedTexts) {
  // 1280 B is 1.25 KB and prints as 1.2, so a half rounds to even. 2^40 and UINT64_MAX stay in GB,
  // since GB is the largest unit.
  const struct { std::uint64_t in; const char* want; } cases[] = {
      {0, "0 B"}, {1023, "1023 B"}, {1024, "1.0 KB"}, {1536, "1.5 KB"}, {1280, "1.2 KB"} /* tie to even */,
      {1048575, "1024.0 KB"}, {1048576, "1.0 MB"}, {1ull << 30, "1.0 GB"}, {1ull << 40, "1024.0 GB"},
      {UINT64_MAX, "17179869184.0 GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(human(c.in), c.want) << c.in;
}

// Reports a fixed count of online processors, so the thread counts do not depend on the machine
// running the test.
struct Processors : zub::platform::PlatformWrapper {
  unsigned n;
  explicit Processors(unsigned count) : n(count) {}
  unsigned online_processors() override { return n; }
};

TEST(Options, ThreadCountsPerMode) {
  Processors twelve(12);
  zub::platform::ScopedPlatform scope(twelve);
  // With 12 processors and no request, max, smart and balanced get 8 threads and fast gets all 12.
  // A nonzero request is used as given in every mode.
  EXPECT_EQ(Options::make(kMax, 0).threads, 8u);
  EXPECT_EQ(Options::make(kSmart, 0).threads, 8u);
  EXPECT_EQ(Options::make(kBalanced, 0).threads, 8u);
  EXPECT_EQ(Options::make(kFast, 0).threads, 12u);
  for (Mode m = 0; m <= kMax; ++m) EXPECT_EQ(Options::make(m, 12).threads, 12u);
  Processors unknown(0);
  zub::platform::ScopedPlatform scope2(unknown);
  // When the platform reports 0 processors, fast mode falls back to one thread.
  EXPECT_EQ(Options::make(kFast, 0).threads, 1u);
  EXPECT_EQ(Options::make(kMax, 0).block_size, 33'554'432u);
}

TEST(Options, BlockSizeIsClamped) {
  // Requests below 4 MiB become 4 MiB, and requests above 1024 MiB become 1024 MiB.
  EXPECT_EQ(block_size_from_mib(0), 4u << 20);
  EXPECT_EQ(block_size_from_mib(2), 4u << 20);
  EXPECT_EQ(block_size_from_mib(64), 64u << 20);
  EXPECT_EQ(block_size_from_mib(5000), 1024ull << 20);
}

TEST(PackStats, SummaryLines) {
  PackStats s;
  s.files = 3;
  s.file_bytes = 2048;
  s.archive_size = 1024;
  s.snapshot = 1;
  s.raw_by_kind[0] = 2048;
  s.stored_by_kind[0] = 900;
  // The codec set is a bit mask: 0b1010 sets codecs 1 and 3, which the summary prints as
  // "zstd+cm".
  s.codecs_by_kind[0] = 0b1010;
  EXPECT_EQ(s.summary(kMax, 1.25),
            "3 files, 2.0 KB -> 1.0 KB (50.0%) in 1.2s [max]\n"
            "  text      2.0 KB ->      900 B  zstd+cm\n");
  s.snapshot = 2;
  s.unchanged_files = 1;
  s.unchanged_bytes = 10;
  s.folders = 1;
  // 5000 B is 4.88 KB and prints as 4.9 KB. "2 new or changed" is the 3 files less the 1
  // unchanged.
  s.duplicate_bytes = 5000;
  s.jpeg_files = 2;
  EXPECT_EQ(s.summary(kFast, 0.0),
            "3 files, 2.0 KB -> 1.0 KB (50.0%) in 0.0s [fast]\n"
            "  snapshot 2: 1 files unchanged (10 B), 2 new or changed\n"
            "  JPEG: 2 files recompressed exactly\n"
            "  also recorded: 1 directories, 0 symlinks, 0 hard links\n"
            "  duplicate data removed: 4.9 KB\n"
            "  text      2.0 KB ->      900 B  zstd+cm\n");
}

}  // namespace
}  // namespace pack
