// Replays the corpora of the record fuzz targets (seeds and past findings) in
// every ordinary build; each target's own checks trap on a finding.
#include <gtest/gtest.h>

#include <string>

#include "util/platform.h"

// each target under its own name: they all define the one libFuzzer entry
#define LLVMFuzzerTestOneInput tree_fuzz_one
#include "backup/repo/tree_fuzz.cc"
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput config_fuzz_one
#include "backup/repo/config_fuzz.cc"
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput blob_payload_fuzz_one
#include "backup/repo/blob_payload_fuzz.cc"
#undef LLVMFuzzerTestOneInput

namespace backup::repo {
namespace {

template <class F>
void replay(const std::string& folder, F one) {
  auto& p = zub::platform::current();
  const auto names = p.list_dir(folder);
  ASSERT_TRUE(names.ok()) << folder << ": " << names.error().message();
  ASSERT_FALSE(names->empty()) << folder;
  for (const auto& n : *names) {
    const zub::Bytes b = zub::platform::read_file(folder + "/" + n.name).value();
    one(b.data(), b.size());
  }
}

TEST(RecordFuzzCorpus, TreeReplays) { replay("testdata/tree", tree_fuzz_one); }
TEST(RecordFuzzCorpus, ConfigReplays) { replay("testdata/config", config_fuzz_one); }
TEST(RecordFuzzCorpus, BlobPayloadReplays) { replay("testdata/blob_payload", blob_payload_fuzz_one); }

}  // namespace
}  // namespace backup::repo
