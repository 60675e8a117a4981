// The thread count changes how fast an archive is made and read, never what
// it holds: transformed files (JPEG, DEFLATE containers, x86 code) beside
// plain ones pack to the same bytes and restore to the same tree with one
// thread and with eight.
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "archive/archive.h"
#include "extract/archive_extract.h"
#include "pack/pipeline.h"
#include "util/blake3.h"
#include "util/platform.h"
#include "walk/testing.h"

namespace pack {
namespace {

using testing::TempDir;
namespace platform = zub::platform;

// The wall clock stands still, so the snapshot time is the same in every run.
class FrozenClock : public platform::PlatformWrapper {
 public:
  struct timespec now() override { return {1'700'000'000, 0}; }
};

// A JPEG made by cjpeg from a generated picture.
bool make_jpeg(const std::string& path, int width, int height, const std::string& options, unsigned seed) {
  const std::string ppm = path + ".ppm";
  FILE* f = std::fopen(ppm.c_str(), "wb");
  if (!f) return false;
  std::fprintf(f, "P6\n%d %d\n255\n", width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const unsigned noise = (x * 7919u + y * 104729u + seed) * 2654435761u >> 27;
      std::fputc((x * 2 + noise) & 255, f), std::fputc((y * 3 + seed) & 255, f), std::fputc((x ^ y) & 255, f);
    }
  }
  std::fclose(f);
  const int rc = std::system(("cjpeg " + options + " '" + ppm + "' > '" + path + "' 2>/dev/null").c_str());
  std::remove(ppm.c_str());
  return rc == 0;
}

// name -> content digest of every regular file under `root`, and the folders.
std::map<std::string, std::string> tree(const std::string& root) {
  std::map<std::string, std::string> out;
  auto inputs = collect(root);
  EXPECT_TRUE(inputs.ok());
  if (!inputs.ok()) return out;
  for (const auto& in : *inputs) {
    out[in.name] = in.kind == 0 ? zub::blake3::to_hex(zub::blake3::hash(*platform::read_file(in.path)))
                                : "kind " + std::to_string(in.kind);
  }
  return out;
}

// Copies up to `count` files under `from` whose names end in `suffix` into `to`.
int copy_some(const std::string& from, const std::string& suffix, int count, const std::string& to) {
  const std::string cmd = "find " + from + " -type f -name '*" + suffix + "' -size +3k -size -200k 2>/dev/null | sort | head -" +
                          std::to_string(count) + " | while read -r f; do cp \"$f\" '" + to +
                          "/'\"$(echo \"$f\" | tr / _)\"; done";
  return std::system(cmd.c_str());
}

TEST(ThreadCount, OneAndEightThreadsGiveTheSameArchiveAndTheSameTree) {
  TempDir t;
  const std::string root = t / "in";
  for (const char* d : {"in", "in/photos", "in/photos/older", "in/icons", "in/bin"}) testing::make_dir(t / d);
  const char* options[] = {"-quality 70", "-quality 90 -sample 1x1", "-progressive -quality 80"};
  for (int i = 0; i < 9; ++i) {
    const std::string where = i % 2 ? "in/photos/older/" : "in/photos/";
    ASSERT_TRUE(make_jpeg(t / (where + std::to_string(i) + ".jpg"), 320 + 16 * i, 240, options[i % 3], i))
        << "cjpeg is needed (libjpeg-turbo-progs)";
  }
  ASSERT_EQ(copy_some("/usr/share/icons", ".png", 6, root + "/icons"), 0);
  ASSERT_EQ(copy_some("/usr/share/doc", ".gz", 6, root + "/icons"), 0);
  ASSERT_EQ(std::system(("cp /usr/bin/ls /usr/bin/cp '" + root + "/bin/'").c_str()), 0);
  testing::write_file(root + "/notes.txt", std::string(50'000, 'n') + "end of the notes\n");
  const auto want = tree(root);

  FrozenClock frozen;
  std::map<std::size_t, std::string> archives;
  // 2: the fewest threads with more than one file being prepared at a time
  for (const std::size_t threads : {1, 2, 8}) {
    Options o = Options::make(kBalanced, threads);
    archives[threads] = t / ("a" + std::to_string(threads) + ".zub");
    platform::ScopedPlatform scope(frozen);
    ::testing::internal::CaptureStderr();
    auto stats = pack_to_file(*collect(root), o, archives[threads]);
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(stats.ok()) << stats.error().message();
  }
  // below 4 MiB of input every thread count gets the same block size
  EXPECT_TRUE(*platform::read_file(archives[1]) == *platform::read_file(archives[8]));
  EXPECT_TRUE(*platform::read_file(archives[1]) == *platform::read_file(archives[2]));

  const Archive archive = Archive::open(archives[8]).value();
  std::set<int> transforms;
  for (const auto& e : archive.index().snapshots.back().entries) transforms.insert(e.transform);
  EXPECT_EQ(transforms, (std::set<int>{0, 1, 2, 3})) << "every transform is exercised";

  for (const std::size_t threads : {1, 8}) {
    const std::string out = t / ("out" + std::to_string(threads));
    ::testing::internal::CaptureStderr();
    auto counts = extract_selected(archive, std::nullopt, std::optional<std::string>(out), threads, {});
    auto tested = extract_selected(archive, std::nullopt, std::nullopt, threads, {});
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(counts.ok()) << counts.error().message();
    ASSERT_TRUE(tested.ok()) << tested.error().message();
    EXPECT_EQ(counts->failed, 0u) << err;
    EXPECT_EQ(tested->failed, 0u) << err;
    EXPECT_EQ(counts->files, tested->files);
    EXPECT_EQ(tree(out), want) << "threads " << threads;
    // the progress counts every entry once, in order, whatever ran where
    EXPECT_NE(err.find(fmt::format("file {}/{}", want.size(), want.size())), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace pack
