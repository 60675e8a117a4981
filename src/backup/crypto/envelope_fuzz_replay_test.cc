// Replays the envelope fuzz corpus (seeds and past findings) in every build.
#include <gtest/gtest.h>

#include "util/platform.h"

#include "backup/crypto/envelope_fuzz.cc"

namespace backup::crypto {
namespace {

TEST(EnvelopeFuzzCorpus, Replays) {
  auto& p = zub::platform::current();
  const auto names = p.list_dir("testdata/envelope");
  ASSERT_TRUE(names.ok()) << names.error().message();
  ASSERT_FALSE(names->empty());
  for (const auto& n : *names) {
    const zub::Bytes b = zub::platform::read_file("testdata/envelope/" + n.name).value();
    LLVMFuzzerTestOneInput(b.data(), b.size());
  }
}

}  // namespace
}  // namespace backup::crypto
