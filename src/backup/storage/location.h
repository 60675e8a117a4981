// Opening a repository location: a folder path, or `s3://bucket/prefix` with
// its settings from the environment.
//
// Opening sends nothing and touches no folder; the first storage operation
// does. An S3 location is counted and registered in REMOTE (remote.h); a
// folder is neither.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "backup/storage/storage.h"
#include "util/error.h"

namespace backup::s3 {

// The settings of one S3 location.
struct S3Config {
  std::string endpoint;           // base URL, without trailing "/"
  std::string region;             // signing region (may be empty)
  std::string bucket;             // never empty
  std::string prefix;             // no leading or trailing "/"; may be empty
  std::string access_key_id;      // never empty
  std::string secret_access_key;  // never empty; never printed
  std::optional<std::string> session_token;  // never empty when present
  std::chrono::milliseconds retry_base_delay{500};
  unsigned retries = 5;
  bool proxy_from_env = true;

  // Parses "s3://bucket/prefix" and completes it from the environment
  // (AWS_REGION, AWS_DEFAULT_REGION, ZUB_S3_ENDPOINT, AWS_ACCESS_KEY_ID,
  // AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN; a value that is not UTF-8 counts
  // as unset). Errors, all InvalidInput, in this order: an empty bucket, a
  // missing credential, an endpoint without a host or with a path.
  static zub::Result<S3Config> from_url(const std::string& location);
};

// The host (and port) of an endpoint: after its first "://" (the whole text
// when it has none), up to the next "/".
std::string endpoint_host(const std::string& endpoint);

}  // namespace backup::s3

namespace backup::storage {

// A folder location becomes a LocalStorage whose root is the text unchanged;
// a location whose first five bytes are "s3://" is parsed into an S3Config.
zub::Result<std::unique_ptr<Storage>> open_storage(const std::string& location);

}  // namespace backup::storage
