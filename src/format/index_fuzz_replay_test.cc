// Replays the fuzzing corpus of the index decoder (seeds and past findings) in
// every ordinary build.
#include <gtest/gtest.h>

#include "util/platform.h"

#include "format/index_fuzz.cc"

namespace format {
namespace {

TEST(IndexFuzzCorpus, Replays) {
  auto& p = zub::platform::current();
  const auto names = p.list_dir("testdata/index");
  ASSERT_TRUE(names.ok()) << names.error().message();
  ASSERT_FALSE(names->empty());
  for (const auto& n : *names) {
    const zub::Bytes b = zub::platform::read_file("testdata/index/" + n.name).value();
    LLVMFuzzerTestOneInput(b.data(), b.size());
  }
}

}  // namespace
}  // namespace format
