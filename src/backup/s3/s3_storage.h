// A backup repository under a prefix of an S3 bucket: path-style requests
// signed with Signature Version 4, retried on transient failures.
//
// Immutable after construction and shared by every thread of a command; each
// request builds its own headers, signature and handle.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backup/s3/http_client.h"
#include "backup/s3/sign.h"
#include "backup/storage/location.h"
#include "backup/storage/storage.h"

namespace backup::s3 {

// No repository object is larger: a whole-object answer beyond it is refused.
inline constexpr std::uint64_t kMaxObjectBytes = 3ull << 30;

struct S3Response {
  std::uint16_t status = 0;
  zub::Bytes body;
  bool over_limit = false;  // the body went past what the caller keeps
};

class S3Storage final : public storage::Storage {
 public:
  // `host` is the endpoint's authority, the signed host header.
  // `max_object` bounds a whole-object answer (tests lower it).
  S3Storage(S3Config config, std::string host, std::uint64_t max_object = kMaxObjectBytes);

  std::string describe() override;
  zub::Result<zub::Bytes> get(const std::string& key) override;
  zub::Result<zub::Bytes> get_range(const std::string& key, std::uint64_t offset, std::uint32_t length) override;
  zub::Result<void> put(const std::string& key, zub::ByteView data) override;
  zub::Result<void> put_new(const std::string& key, zub::ByteView data) override;
  zub::Result<void> remove(const std::string& key) override;
  zub::Result<std::vector<storage::ObjectInfo>> list(const std::string& prefix) override;
  zub::Result<void> clear_partial() override;
  unsigned concurrency() override;

  // One signed request with retries: 408, 429, 500, 502, 503, 504 and
  // transport failures are tried again (at most retries + 1 attempts, sleeps
  // of base × 2^n); a request that cannot be formed fails at once (kind
  // InvalidInput), a transport failure after the last attempt is kind Other.
  // `path` is relative to the bucket, prefix included.
  zub::Result<S3Response> request(const std::string& method, const std::string& path, const std::vector<Pair>& query,
                                  const std::vector<Pair>& extra_headers, zub::ByteView body, const BodyLimit& limit);
  // The error for an unwanted status: "S3 {op} {key}: HTTP {status} {Message}".
  static zub::Error fail(const std::string& op, const std::string& key, const S3Response& response);

 private:
  std::string object_path(const std::string& key) const;

  S3Config config_;
  std::string host_;
  Credentials credentials_;
  std::unique_ptr<HttpClient> client_;
  std::uint64_t max_object_;
};

// One entry of a listing page.
struct ListedEntry {
  std::string key;
  std::uint64_t size = 0;
  std::optional<std::int64_t> modified;  // none when LastModified is missing or unreadable
};

struct ListingPage {
  std::vector<ListedEntry> entries;  // entries without Key or Size are skipped
  bool truncated = false;            // IsTruncated is exactly "true"
  std::optional<std::string> next_token;
};

ListingPage parse_listing(std::string_view body);
// "2024-05-01T12:34:56.000Z" as Unix seconds, read at fixed positions, UTC.
std::optional<std::int64_t> parse_last_modified(std::string_view text);
// A decimal u64 with an optional "+"; 0 for anything else.
std::uint64_t parse_size(std::string_view text);

// Builds the storage for an opened location; warns once on standard error
// when a plain http:// endpoint is not on a loopback address.
zub::Result<std::shared_ptr<storage::Storage>> make_storage(const S3Config& config, const std::string& host);

}  // namespace backup::s3
