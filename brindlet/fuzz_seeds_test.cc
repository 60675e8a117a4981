// Replays the fuzz targets' seeds and past findings, so every build re-checks them.
#include <gtest/gtest.h>

#include "brindlet/fuzz_checks.h"
#include "brindlet/testing.h"

namespace brindlet {
namespace {

std::vector<std::string> seeds(const std::string& target) {
  const char* root = std::getenv("ZUB_SOURCE_DIR");
  const std::string dir = (root ? std::string(root) + "/brindlet" : std::string(BRINDLET_SOURCE_DIR)) + "/testdata/" + target;
  std::vector<std::string> files;
  testing::find_files(dir, "", files);
  return files;
}

TEST(FuzzSeeds, DeflateReader) {
  const auto files = seeds("deflate_reader");
  ASSERT_GE(files.size(), 5u);
  for (const std::string& f : files) {
    const zub::Bytes data = testing::read_file(f);
    fuzz::check_deflate_reader(data.data(), data.size());
  }
}

TEST(FuzzSeeds, StreamRecreation) {
  const auto files = seeds("stream_processor");
  ASSERT_GE(files.size(), 5u);
  for (const std::string& f : files) {
    const zub::Bytes data = testing::read_file(f);
    // the seeds are records of the fixed text: they re-create a stream that inflates to it
    RecreateStreamProcessor p;
    zub::Bytes text;
    for (int i = 0; i < 20000; ++i) text.push_back(static_cast<std::uint8_t>("the quick brown fox "[i % 20] + (i / 3000)));
    const auto r = p.recompress(text, data, 1 << 20);
    ASSERT_TRUE(r.ok()) << f << ": " << r.error().debug();
    EXPECT_EQ(testing::inflate_raw(r->bytes), text) << f;
    fuzz::check_recreation(data.data(), data.size());
  }
}

TEST(FuzzSeeds, Container) {
  const auto files = seeds("container_processor");
  ASSERT_GE(files.size(), 3u);
  for (const std::string& f : files) {
    const zub::Bytes data = testing::read_file(f);
    fuzz::check_container(data.data(), data.size());
  }
}

}  // namespace
}  // namespace brindlet
