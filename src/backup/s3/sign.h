// Signature Version 4 for path-style S3 requests, as pure functions of their
// inputs, so a request can be signed at a fixed time and checked against
// published examples and an independent signer.
//
// The secret key is HMAC key material only: it appears in no output.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/bytes.h"

namespace backup::s3 {

using Pair = std::pair<std::string, std::string>;

// Lower-case hexadecimal, two digits per byte.
std::string hex(zub::ByteView bytes);
// Percent-encoding byte by byte: A-Z a-z 0-9 "-._~" kept, "/" kept only with
// `keep_slash`, every other byte "%XX" in upper case.
std::string encode(std::string_view text, bool keep_slash);
// HMAC-SHA-256; a key longer than 64 bytes is hashed first.
std::array<std::uint8_t, 32> hmac(zub::ByteView key, zub::ByteView data);
// Hex SHA-256.
std::string sha256_hex(zub::ByteView data);
// The text of the first <name>…</name>, with the five XML entities decoded
// ("&amp;" last); nothing when either tag is missing. A plain text search.
std::optional<std::string> xml_tag(std::string_view xml, std::string_view name);
// "YYYYMMDDTHHMMSSZ" of Unix seconds (negative counts as 0).
std::string amz_date(std::int64_t seconds);

struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::optional<std::string> session_token;
};

struct SignInput {
  std::string method;              // "GET", "PUT", "DELETE"
  std::string host;                // the signed host header value
  std::string raw_path;            // "/bucket/key", not yet encoded
  std::vector<Pair> query;         // raw names and values, any order
  std::vector<Pair> extra_headers; // lower-case names ("range", "if-none-match", ...)
  std::string payload_hash;        // hex SHA-256 of the body
  std::string date;                // amz_date()
  std::string region;
};

struct SignedRequest {
  std::string canonical_uri;        // the encoded path, also the URL's path
  std::string canonical_query;      // also the URL's query ("" when none)
  std::vector<Pair> headers;        // sorted, "host" first among them; all signed
  std::string signed_headers;       // "host;x-amz-content-sha256;x-amz-date"
  std::string canonical_request;
  std::string string_to_sign;
  std::string authorization;
};

SignedRequest sign(const SignInput& in, const Credentials& credentials);

}  // namespace backup::s3
