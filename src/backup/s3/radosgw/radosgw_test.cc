// The S3 storage against a real radosgw (started by the CTest fixture).
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "backup/s3/testing.h"
#include "backup/storage/counted.h"
#include "backup/storage/lock.h"
#include "backup/storage/testing.h"

namespace backup::s3 {
namespace {

using testing::view;
using zub::ErrorKind;

zub::Result<std::shared_ptr<storage::Storage>> make_radosgw_storage() {
  const S3Config config = ZUB_TRY(testing::radosgw_config());
  return std::shared_ptr<storage::Storage>(std::make_shared<S3Storage>(config, endpoint_host(config.endpoint)));
}

const bool registered = storage::testing::add_conformance_factory({"radosgw", make_radosgw_storage});

class Radosgw : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = testing::radosgw_config();
    if (!c.ok()) {
      const char* required = std::getenv("ZUB_STORAGE_REQUIRED");
      if (required && *required) FAIL() << c.error().display();
      GTEST_SKIP() << c.error().display();
    }
    config = c.value();
  }
  S3Config config;
};

TEST_F(Radosgw, ManyObjectsListedInPagesAsOneList) {
  S3Storage s(config, endpoint_host(config.endpoint));
  // 2,500 small objects, written on eight threads
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = t; i < 2500; i += 8)
        if (!s.put(fmt::format("packs/{:04}", i), view("x")).ok()) ++failures;
    });
  for (auto& t : threads) t.join();
  ASSERT_EQ(failures.load(), 0);
  storage::Counted counted(std::make_shared<S3Storage>(config, endpoint_host(config.endpoint)),
                           std::make_shared<storage::RequestCounts>());
  const auto listed = storage::testing::objects(counted.list("packs/"));
  ASSERT_EQ(listed.size(), 2500u);
  std::set<std::string> names;
  for (const auto& o : listed) {
    names.insert(o.name);
    EXPECT_EQ(o.size, 1u);
    EXPECT_TRUE(o.is_modified_known);
  }
  EXPECT_EQ(names.size(), 2500u);
  EXPECT_EQ(*names.begin(), "packs/0000");
  EXPECT_EQ(counted.counts().lists.load(), 1u);
}

TEST_F(Radosgw, WrongSecretIsPermissionDenied) {
  S3Config wrong = config;
  wrong.secret_access_key = "not-the-secret";
  S3Storage s(wrong, endpoint_host(wrong.endpoint));
  for (const auto& r : {s.get("config").error(), s.put("config", view("x")).error(), s.list("").error()}) {
    EXPECT_EQ(r.kind(), ErrorKind::PermissionDenied) << r.display();
    EXPECT_EQ(r.message().find("not-the-secret"), std::string::npos);
  }
}

TEST_F(Radosgw, KeysWithSpacesAndNonAscii) {
  S3Storage s(config, endpoint_host(config.endpoint));
  const std::string key = "snapshots/a b~c/\xc3\xa9t\xc3\xa9";
  ASSERT_TRUE(s.put(key, view("content")).ok());
  EXPECT_EQ(zub::as_text(s.get(key).value()), "content");
  EXPECT_EQ(zub::as_text(s.get_range(key, 2, 3).value()), "nte");
  const auto listed = storage::testing::objects(s.list("snapshots/"));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].name, key);
  EXPECT_EQ(s.get_range(key, 5, 10).error().kind(), ErrorKind::UnexpectedEof);
  EXPECT_EQ(s.get_range(key, 100, 1).error().kind(), ErrorKind::UnexpectedEof);
}

TEST_F(Radosgw, TwoStoragesRacingForTheLock) {
  // two storages with clients of their own stand for two processes
  for (int round = 0; round < 5; ++round) {
    S3Storage a(config, endpoint_host(config.endpoint)), b(config, endpoint_host(config.endpoint));
    std::optional<zub::Result<repo::Lock>> la, lb;
    std::thread ta([&] { la.emplace(repo::Lock::take(a)); });
    std::thread tb([&] { lb.emplace(repo::Lock::take(b)); });
    ta.join();
    tb.join();
    ASSERT_NE(la->ok(), lb->ok()) << "round " << round;
    const auto& loser = la->ok() ? *lb : *la;
    EXPECT_EQ(loser.error().kind(), ErrorKind::WouldBlock) << loser.error().display();
    (la->ok() ? la->value() : lb->value()).release();
    EXPECT_EQ(a.get("locks/writer").error().kind(), ErrorKind::NotFound);
  }
}

}  // namespace
}  // namespace backup::s3
