// The 1 GiB bound of the blob writer, over address space that is never
// touched (zero pages), so no real memory is spent.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include "backup/repo/blob_payload.h"

namespace backup::repo {
namespace {

TEST(BlobPayloadSize, OneGibIsAcceptedAndOneByteMoreRefused) {
  const std::size_t n = kMaxBlobSize + 1;
  void* p = ::mmap(nullptr, n, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) GTEST_SKIP() << "cannot map 1 GiB of address space";
  const zub::ByteView all(static_cast<const std::uint8_t*>(p), n);
  const auto refused = encode_blob(all);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), zub::ErrorKind::InvalidInput);
  EXPECT_EQ(refused.error().message(), "blob is too large");
  const auto accepted = encode_blob(all.first(kMaxBlobSize));
  ASSERT_TRUE(accepted.ok());
  EXPECT_EQ((*accepted)[0], 1);
  EXPECT_EQ(zub::load_le<std::uint32_t>(accepted->data() + 1), kMaxBlobSize);
  ::munmap(p, n);
}

}  // namespace
}  // namespace backup::repo
