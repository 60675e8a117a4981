#include "backup/storage/location.h"

#include <fmt/format.h>

#include "backup/s3/s3_storage.h"
#include "backup/storage/local_storage.h"
#include "backup/storage/remote.h"
#include "util/platform.h"
#include "util/text.h"

namespace backup::s3 {

namespace {

// A variable counts as set when it exists and holds valid UTF-8.
std::optional<std::string> env(const char* name) {
  auto v = zub::platform::current().getenv(name);
  if (!v || !zub::is_utf8(*v)) return std::nullopt;
  return v;
}

std::optional<std::string> non_empty_env(const char* name) {
  auto v = env(name);
  // An empty value is treated as unset, so credentials and a session token are never empty
  // strings; the region uses env alone and so can be empty.
  if (v && v->empty()) return std::nullopt;
  return v;
}

zub::Result<std::string> credential(const char* name, const std::string& location) {
  auto v = non_empty_env(name);
  if (!v) return zub::Error::invalid_input(fmt::format("{} is not set (needed for {})", name, location));
  return std::move(*v);
}

}  // namespace

std::string endpoint_host(const std::string& endpoint) {
  const auto scheme = endpoint.find("://");
  const std::string rest = scheme == std::string::npos ? endpoint : endpoint.substr(scheme + 3);
  return rest.substr(0, rest.find('/'));
}

zub::Result<S3Config> S3Config::from_url(const std::string& location) {
  const std::string rest = location.substr(location.size() < 5 ? location.size() : 5);
  const auto slash = rest.find('/');
  S3Config c;
  c.bucket = rest.substr(0, slash);
  if (c.bucket.empty()) return zub::Error::invalid_input("an S3 location needs a bucket: s3://bucket/prefix");
  c.prefix = slash == std::string::npos ? "" : rest.substr(slash + 1);

  if (auto r = env("AWS_REGION")) c.region = *r;
  else if (auto d = env("AWS_DEFAULT_REGION")) c.region = *d;
  else c.region = "us-east-1";
  if (auto e = env("ZUB_S3_ENDPOINT")) c.endpoint = *e;
  else c.endpoint = fmt::format("https://s3.{}.amazonaws.com", c.region);
  while (!c.endpoint.empty() && c.endpoint.back() == '/') c.endpoint.pop_back();

  const auto first = c.prefix.find_first_not_of('/');
  // Trims only leading and trailing slashes: "//home/x//" becomes "home/x", while an inner doubled
  // slash as in "a//b" stays.
  c.prefix = first == std::string::npos ? "" : c.prefix.substr(first, c.prefix.find_last_not_of('/') - first + 1);

  c.access_key_id = ZUB_TRY(credential("AWS_ACCESS_KEY_ID", location));
  c.secret_access_key = ZUB_TRY(credential("AWS_SECRET_ACCESS_KEY", location));
  c.session_token = non_empty_env("AWS_SESSION_TOKEN");

  // requests are signed with a path that starts at the bucket, so an endpoint
  // with a path of its own could never be signed right: refused like no host
  const std::string host = endpoint_host(c.endpoint);
  const auto scheme = c.endpoint.find("://");
  const std::size_t host_end = (scheme == std::string::npos ? 0 : scheme + 3) + host.size();
  if (host.empty() || host_end != c.endpoint.size())
    return zub::Error::invalid_input(fmt::format("bad S3 endpoint {}", c.endpoint));
  return c;
}

}  // namespace backup::s3

namespace backup::storage {

zub::Result<std::unique_ptr<Storage>> open_storage(const std::string& location) {
  if (location.size() >= 5 && location.compare(0, 5, "s3://") == 0) {
    const s3::S3Config config = ZUB_TRY(s3::S3Config::from_url(location));
    // The S3 storage gets the endpoint's host, and register_storage is handed the location exactly
    // as written, trailing slash included.
    auto inner = ZUB_TRY(s3::make_storage(config, s3::endpoint_host(config.endpoint)));
    return std::unique_ptr<Storage>(std::make_unique<Counted>(register_storage(location, std::move(inner))));
  }
  return std::unique_ptr<Storage>(std::make_unique<LocalStorage>(location));
}

}  // namespace backup::storage
