/*
 * Tests location parsing and opening against a fake environment. Each case installs an Environment
 * through ScopedPlatform, so from_url sees exactly the listed variables. It then checks the parsed
 * fields, the refusal messages, or that non-S3 text opens as a folder. The size of
 * remote().storages is compared before and after. This shows that refused and folder locations
 * register nothing, while each S3 open registers one entry.
 */
#include "backup/storage/location.h"

#include <map>

#include <gtest/gtest.h>

#include "backup/storage/remote.h"
#include "util/platform.h"

namespace backup::storage {
namespace {

using zub::ErrorKind;

// An environment of exactly the given variables.
struct Environment : zub::platform::PlatformWrapper {
  explicit Environment(std::map<std::string, std::string> v) : vars(std::move(v)) {}
  // A name missing from the map reads as unset, while a mapped empty string is returned as is, so
  // cases can tell empty from unset.
  std::optional<std::string> getenv(const std::string& name) override {
    const auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  }
  std::map<std::string, std::string> vars;
};

// The two credentials from_url requires; most success cases start from these alone.
const std::map<std::string, std::string> kKeys = {{"AWS_ACCESS_KEY_ID", "AKID"}, {"AWS_SECRET_ACCESS_KEY", "SECRET"}};

// std::map::insert keeps an existing key, so a case that sets one of the credential names itself
// keeps its own value.
std::map<std::string, std::string> keys_and(std::map<std::string, std::string> more) {
  more.insert(kKeys.begin(), kKeys.end());
  return more;
}

TEST(Location, ParsesFromTheEnvironment) {
  struct Case {
    const char* location;
    std::map<std::string, std::string> env;
    const char* bucket;
    const char* prefix;
    const char* region;
    const char* endpoint;
  };
  // Rows cover slash trimming of the prefix and the region order AWS_REGION over
  // AWS_DEFAULT_REGION. That order holds even when AWS_REGION is empty, but not when it is not
  // UTF-8. Other rows set endpoint overrides that lose trailing slashes or carry no scheme at all.
  const Case cases[] = {
      {"s3://bucket", kKeys, "bucket", "", "us-east-1", "https://s3.us-east-1.amazonaws.com"},
      {"s3://bucket/", kKeys, "bucket", "", "us-east-1", "https://s3.us-east-1.amazonaws.com"},
      {"s3://bucket//home/x//", kKeys, "bucket", "home/x", "us-east-1", "https://s3.us-east-1.amazonaws.com"},
      {"s3://b/a//b", kKeys, "b", "a//b", "us-east-1", "https://s3.us-east-1.amazonaws.com"},
      {"s3://b/p", keys_and({{"AWS_REGION", "eu-west-1"}, {"AWS_DEFAULT_REGION", "ap-south-1"}}), "b", "p", "eu-west-1",
       "https://s3.eu-west-1.amazonaws.com"},
      {"s3://b/p", keys_and({{"AWS_DEFAULT_REGION", "ap-south-1"}}), "b", "p", "ap-south-1",
       "https://s3.ap-south-1.amazonaws.com"},
      {"s3://b/p", keys_and({{"AWS_REGION", ""}, {"AWS_DEFAULT_REGION", "ap-south-1"}}), "b", "p", "",
       "https://s3..amazonaws.com"},
      {"s3://b/p", keys_and({{"AWS_REGION", "\xff"}, {"AWS_DEFAULT_REGION", "ap-south-1"}}), "b", "p", "ap-south-1",
       "https://s3.ap-south-1.amazonaws.com"},
      {"s3://b/p", keys_and({{"ZUB_S3_ENDPOINT", "http://127.0.0.1:7480///"}}), "b", "p", "us-east-1",
       "http://127.0.0.1:7480"},
      {"s3://b/p", keys_and({{"ZUB_S3_ENDPOINT", "127.0.0.1:7480"}}), "b", "p", "us-east-1", "127.0.0.1:7480"},
  };
  for (const auto& c : cases) {
    Environment env(c.env);
    // Lives for one iteration, so the parse below reads only this case's variables.
    const zub::platform::ScopedPlatform scoped(env);
    const auto r = s3::S3Config::from_url(c.location);
    ASSERT_TRUE(r.ok()) << c.location << ": " << r.error().display();
    EXPECT_EQ(r->bucket, c.bucket) << c.location;
    EXPECT_EQ(r->prefix, c.prefix) << c.location;
    EXPECT_EQ(r->region, c.region) << c.location;
    EXPECT_EQ(r->endpoint, c.endpoint) << c.location;
    EXPECT_EQ(r->access_key_id, "AKID");
    EXPECT_EQ(r->secret_access_key, "SECRET");
    // Nothing in the environment sets the token, retries, delay or proxy flag, so these check the
    // struct's defaults come through.
    EXPECT_FALSE(r->session_token.has_value());
    EXPECT_EQ(r->retries, 5u);
    EXPECT_EQ(r->retry_base_delay, std::chrono::milliseconds(500));
    EXPECT_TRUE(r->proxy_from_env);
  }
}

TEST(Location, SessionToken) {
  for (const auto& [value, want] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"", std::nullopt}, {"\xfe\xff", std::nullopt}, {"TOKEN", "TOKEN"}}) {
    Environment env(keys_and({{"AWS_SESSION_TOKEN", value}}));
    const zub::platform::ScopedPlatform scoped(env);
    EXPECT_EQ(s3::S3Config::from_url("s3://b").value().session_token, want);
  }
}

TEST(Location, Refusals) {
  struct Case {
    const char* location;
    std::map<std::string, std::string> env;
    const char* message;
  };
  const Case cases[] = {
      {"s3://", {}, "an S3 location needs a bucket: s3://bucket/prefix"},
      {"s3:///prefix", kKeys, "an S3 location needs a bucket: s3://bucket/prefix"},
      {"s3://b/p", {}, "AWS_ACCESS_KEY_ID is not set (needed for s3://b/p)"},
      {"s3://b/p/", {{"AWS_ACCESS_KEY_ID", ""}, {"AWS_SECRET_ACCESS_KEY", "S"}},
       "AWS_ACCESS_KEY_ID is not set (needed for s3://b/p/)"},
      {"s3://b/p", {{"AWS_ACCESS_KEY_ID", "\xff"}, {"AWS_SECRET_ACCESS_KEY", "S"}},
       "AWS_ACCESS_KEY_ID is not set (needed for s3://b/p)"},
      {"s3://b/p", {{"AWS_ACCESS_KEY_ID", "A"}}, "AWS_SECRET_ACCESS_KEY is not set (needed for s3://b/p)"},
      {"s3://b/p", {{"AWS_ACCESS_KEY_ID", "A"}, {"AWS_SECRET_ACCESS_KEY", ""}},
       "AWS_SECRET_ACCESS_KEY is not set (needed for s3://b/p)"},
      {"s3://b/p", {{"ZUB_S3_ENDPOINT", ""}}, "AWS_ACCESS_KEY_ID is not set (needed for s3://b/p)"},
      {"s3://b/p", keys_and({{"ZUB_S3_ENDPOINT", ""}}), "bad S3 endpoint "},
      {"s3://b/p", keys_and({{"ZUB_S3_ENDPOINT", "http:///x"}}), "bad S3 endpoint http:///x"},
      {"s3://b/p", keys_and({{"ZUB_S3_ENDPOINT", "http://127.0.0.1:7480/base/"}}),
       "bad S3 endpoint http://127.0.0.1:7480/base"},
      {"s3://b/p", keys_and({{"ZUB_S3_ENDPOINT", "127.0.0.1:7480/base"}}), "bad S3 endpoint 127.0.0.1:7480/base"},
  };
  for (const auto& c : cases) {
    Environment env(c.env);
    const zub::platform::ScopedPlatform scoped(env);
    // A refused open must leave the registry as it was.
    const auto before = remote().storages.size();
    const auto r = open_storage(c.location);
    ASSERT_FALSE(r.ok()) << c.location;
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput) << c.location;
    EXPECT_EQ(r.error().message(), c.message) << c.location;
    EXPECT_EQ(remote().storages.size(), before);
  }
}

TEST(Location, FoldersOpenUntouched) {
  Environment env({});
  const zub::platform::ScopedPlatform scoped(env);
  const auto before = remote().storages.size();
  for (const char* location : {"S3://b/p", "s3:/b/p", "s3:", "", "relative/repo", "/nowhere/at/all"}) {
    const auto r = open_storage(location);
    ASSERT_TRUE(r.ok()) << location;
    EXPECT_EQ(r.value()->describe(), location);
    EXPECT_EQ(r.value()->concurrency(), 1u);
  }
  EXPECT_EQ(remote().storages.size(), before);
}

TEST(Location, S3IsCountedAndRegisteredOncePerOpen) {
  Environment env(kKeys);
  const zub::platform::ScopedPlatform scoped(env);
  const auto before = remote().storages.size();
  for (int i = 0; i < 2; ++i) {
    const auto r = open_storage("s3://bucket/home/");
    ASSERT_TRUE(r.ok()) << r.error().display();
    // describe shows the prefix without its trailing slash, while the registry keeps the location
    // as written; two opens of the same text add two entries.
    EXPECT_EQ(r.value()->describe(), "s3://bucket/home");
    EXPECT_EQ(r.value()->concurrency(), 4u);
  }
  ASSERT_EQ(remote().storages.size(), before + 2);
  EXPECT_EQ(remote().storages.back().first, "s3://bucket/home/");
}

}  // namespace
}  // namespace backup::storage
