// What every storage promises, run on each registered factory.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "backup/storage/testing.h"
#include "util/bytes.h"

namespace backup::storage {
namespace {

using testing::StorageFactory;
using testing::objects;
using zub::ErrorKind;

zub::Bytes bytes_of(std::string_view s) { return zub::Bytes(s.begin(), s.end()); }

// Deterministic test bytes. The i / 251 term shifts the sequence at every 251st byte, so a read at
// the wrong offset gives different bytes even when it is off by a multiple of 256, where i * 7
// alone would repeat.
zub::Bytes pattern(std::size_t n, std::uint8_t seed) {
  zub::Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7 + i / 251);
  return out;
}

// The caller keeps at + n <= b.size().
zub::Bytes slice(const zub::Bytes& b, std::size_t at, std::size_t n) {
  return zub::Bytes(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + n));
}

class StorageConformance : public ::testing::TestWithParam<StorageFactory> {
 protected:
  // A factory that cannot build its storage here, for example because a service is not reachable,
  // skips the test. If ZUB_STORAGE_REQUIRED is set and not empty, it fails the test instead.
  void SetUp() override {
    auto made = GetParam().make();
    if (!made.ok()) {
      const char* required = std::getenv("ZUB_STORAGE_REQUIRED");
      if (required && *required) FAIL() << GetParam().name << ": " << made.error().display();
      GTEST_SKIP() << GetParam().name << " cannot run here: " << made.error().display();
    }
    storage_ = made.value();
  }
  Storage& s() { return *storage_; }

  // Sorted so that the comparisons do not depend on the order list returns. A failed list is
  // recorded as a test failure and gives an empty vector.
  std::vector<std::string> names(const std::string& prefix) {
    auto listed = s().list(prefix);
    EXPECT_TRUE(listed.ok()) << listed.error().display();
    std::vector<std::string> out;
    if (listed.ok())
      for (const auto& o : listed.value()) out.push_back(o.name);
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::shared_ptr<Storage> storage_;
};

TEST_P(StorageConformance, PutThenGetAndList) {
  const auto config = pattern(3000, 1);
  ASSERT_TRUE(s().put("config", config).ok());
  EXPECT_EQ(s().get("config").value(), config);
  ASSERT_TRUE(s().put("snapshots/aa", {}).ok());
  EXPECT_TRUE(s().get("snapshots/aa").value().empty());
  const auto listed = s().list("").value();
  const auto it = std::find_if(listed.begin(), listed.end(), [](const ObjectInfo& o) { return o.name == "config"; });
  ASSERT_NE(it, listed.end());
  EXPECT_EQ(it->size, 3000u);
  // Not every storage reports a modification time; when one does, it must be a real time and not
  // zero.
  if (it->is_modified_known) {
    EXPECT_GT(it->modified, 1'600'000'000);
  }
  EXPECT_GE(s().concurrency(), 1u);
  EXPECT_FALSE(s().describe().empty());
}

// A shorter second write must not leave the tail of the first, and the name must still list once.
TEST_P(StorageConformance, PutReplacesWhole) {
  ASSERT_TRUE(s().put("index/ab", pattern(5000, 1)).ok());
  ASSERT_TRUE(s().put("index/ab", pattern(10, 2)).ok());
  EXPECT_EQ(s().get("index/ab").value(), pattern(10, 2));
  EXPECT_EQ(names("index/"), std::vector<std::string>{"index/ab"});
}

// put_new is refused with AlreadyExists whether the object came from put_new or from put, and the
// stored bytes stay as they were.
TEST_P(StorageConformance, PutNewKeepsAnExistingObject) {
  ASSERT_TRUE(s().put_new("locks/writer", bytes_of("first")).ok());
  const auto second = s().put_new("locks/writer", bytes_of("second"));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().kind(), ErrorKind::AlreadyExists);
  EXPECT_EQ(s().get("locks/writer").value(), bytes_of("first"));
  ASSERT_TRUE(s().put("config", bytes_of("c")).ok());
  EXPECT_EQ(s().put_new("config", bytes_of("d")).error().kind(), ErrorKind::AlreadyExists);
  EXPECT_EQ(s().get("config").value(), bytes_of("c"));
}

// Each test gets a fresh storage, so the listings below are expected to be empty. Removing a
// missing object succeeds.
TEST_P(StorageConformance, MissingObjects) {
  const auto got = s().get("config");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(s().get_range("packs/ab/cd", 0, 10).error().kind(), ErrorKind::NotFound);
  // a zero-length read asks nothing of a remote storage, so it may give
  // empty bytes where a folder can tell the object is missing
  const auto empty = s().get_range("packs/ab/cd", 0, 0);
  if (empty.ok()) {
    EXPECT_TRUE(empty.value().empty());
  } else {
    EXPECT_EQ(empty.error().kind(), ErrorKind::NotFound);
  }
  EXPECT_TRUE(s().remove("snapshots/none").ok());
  EXPECT_TRUE(names("packs/").empty());
  EXPECT_TRUE(names("").empty());
}

TEST_P(StorageConformance, RemoveTakesTheObject) {
  ASSERT_TRUE(s().put("packs/ab/abcd", pattern(100, 3)).ok());
  ASSERT_TRUE(s().put("packs/ab/abce", pattern(100, 4)).ok());
  ASSERT_TRUE(s().remove("packs/ab/abcd").ok());
  EXPECT_EQ(s().get("packs/ab/abcd").error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(names("packs/"), std::vector<std::string>{"packs/ab/abce"});
  ASSERT_TRUE(s().remove("packs/ab/abcd").ok());
}

TEST_P(StorageConformance, RangedReads) {
  const auto data = pattern(70000, 5);
  ASSERT_TRUE(s().put("packs/12/1234", data).ok());
  struct Case {
    std::uint64_t offset;
    std::uint32_t length;
    bool is_ok;
  };
  // Valid ranges end at or before byte 70000. For example 69999+2 reaches 70001 and 0+70001 is one
  // byte long. The last case, where offset + length wraps past 2^64, must still give UnexpectedEof
  // rather than wrapping to a small offset.
  const Case cases[] = {
      {0, 1, true},        {0, 70000, true},  {69999, 1, true},   {12345, 4321, true},
      {69999, 2, false},   {70000, 1, false}, {0, 70001, false},  {1ull << 40, 5, false},
      {~0ull - 2, 100, false},
  };
  for (const auto& c : cases) {
    const auto r = s().get_range("packs/12/1234", c.offset, c.length);
    ASSERT_EQ(r.ok(), c.is_ok) << c.offset << "+" << c.length;
    if (c.is_ok) {
      EXPECT_TRUE(std::equal(r->begin(), r->end(), data.begin() + static_cast<std::ptrdiff_t>(c.offset)));
      EXPECT_EQ(r->size(), c.length);
    } else {
      EXPECT_EQ(r.error().kind(), ErrorKind::UnexpectedEof) << c.offset << "+" << c.length;
    }
  }
  // A zero-length read of an existing object succeeds at any offset, even past its end.
  for (const std::uint64_t offset : {0ull, 70000ull, 1ull << 50})
    EXPECT_TRUE(s().get_range("packs/12/1234", offset, 0).value().empty()) << offset;
}

// After a replacement, ranged reads of a name must return the new bytes and not bytes kept from
// the earlier read, while other names keep their own content.
TEST_P(StorageConformance, RangeAfterReplaceReadsTheNewBytes) {
  const auto first = pattern(1000, 1), second = pattern(1000, 2), other = pattern(1000, 9);
  ASSERT_TRUE(s().put("packs/12/1234", first).ok());
  ASSERT_TRUE(s().put("packs/12/5678", other).ok());
  EXPECT_EQ(s().get_range("packs/12/1234", 10, 10).value(), slice(first, 10, 10));
  ASSERT_TRUE(s().put("packs/12/1234", second).ok());
  EXPECT_EQ(s().get_range("packs/12/1234", 10, 10).value(), slice(second, 10, 10));
  EXPECT_EQ(s().get_range("packs/12/5678", 0, 3).value(), slice(other, 0, 3));
  EXPECT_EQ(s().get_range("packs/12/1234", 0, 3).value(), slice(second, 0, 3));
}

TEST_P(StorageConformance, ListsByPrefix) {
  for (const char* n : {"config", "index/aa", "index/bb", "packs/aa/aa11", "packs/bb/bb22", "snapshots/cc"})
    ASSERT_TRUE(s().put(n, bytes_of(n)).ok()) << n;
  EXPECT_EQ(names("index/"), (std::vector<std::string>{"index/aa", "index/bb"}));
  EXPECT_EQ(names("packs/"), (std::vector<std::string>{"packs/aa/aa11", "packs/bb/bb22"}));
  EXPECT_TRUE(names("pins/").empty());
  const auto all = names("");
  for (const char* n : {"config", "index/aa", "packs/bb/bb22", "snapshots/cc"})
    EXPECT_NE(std::find(all.begin(), all.end(), n), all.end()) << n;
  // Each object's content is its own name, so its listed size must equal the name's length.
  for (const auto& o : objects(s().list("index/"))) EXPECT_EQ(o.size, o.name.size());
}

// Must succeed on an empty storage and must not remove complete objects.
TEST_P(StorageConformance, ClearPartialKeepsObjects) {
  EXPECT_TRUE(s().clear_partial().ok());
  ASSERT_TRUE(s().put("config", bytes_of("c")).ok());
  EXPECT_TRUE(s().clear_partial().ok());
  EXPECT_EQ(s().get("config").value(), bytes_of("c"));
}

TEST_P(StorageConformance, ManyThreadsAtOnce) {
  constexpr int kThreads = 8, kRounds = 12;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        // Names are unique per thread and round, for example t=3, r=5 gives packs/30/5. Each
        // object is 4096 + r bytes, so the range 4000..4096 is always inside it.
        const std::string name = "packs/" + std::to_string(t) + "0/" + std::to_string(r);
        const auto data = pattern(4096 + static_cast<std::size_t>(r), static_cast<std::uint8_t>(t));
        if (!s().put(name, data).ok()) ++failures;
        const auto back = s().get_range(name, 4000, 96);
        if (!back.ok() || *back != zub::Bytes(data.begin() + 4000, data.begin() + 4096)) ++failures;
        // substr(6) drops "packs/", so each snapshots/ name is new and put_new must never be
        // refused.
        if (!s().put_new("snapshots/" + name.substr(6), data).ok()) ++failures;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(names("packs/").size(), static_cast<std::size_t>(kThreads * kRounds));
}

// Each instance is named after its factory.
INSTANTIATE_TEST_SUITE_P(Storages, StorageConformance, ::testing::ValuesIn(testing::conformance_factories()),
                         [](const ::testing::TestParamInfo<StorageFactory>& info) { return info.param.name; });

}  // namespace
}  // namespace backup::storage
