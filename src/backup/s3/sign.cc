/*
 * Builds AWS Signature Version 4 requests, along with the small text helpers S3Storage uses around
 * them. sign sorts the query pairs and headers, forms the canonical request from the
 * percent-encoded path and query, and hashes it into the string to sign. It then derives the
 * signing key through a chain of HMACs that starts from the secret, wiping the intermediate keys.
 * amz_date produces the timestamp callers put into SignInput; its first eight characters also name
 * the scope day. xml_tag reads the text of one tag, and listings and error messages both use it.
 */
#include "backup/s3/sign.h"

#include <algorithm>

#include <fmt/format.h>
#include <sodium.h>

#include "backup/crypto/sodium_init.h"

namespace backup::s3 {

namespace {

// Reinterprets the characters as bytes without copying, so the view is valid only while s is.
zub::ByteView view(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

std::string_view trim(std::string_view s) {
  // Used on header values in the canonical form.
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Builds the result in one pass, so replaced text is never scanned again.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t at = 0;
  for (auto hit = s.find(from); hit != std::string::npos; hit = s.find(from, at)) {
    out.append(s, at, hit - at);
    out.append(to);
    at = hit + from.size();
  }
  out.append(s, at, std::string::npos);
  s = std::move(out);
}

}  // namespace

// Lowercase hex, two digits per byte, high nibble first.
std::string hex(zub::ByteView bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Keeps only unreserved ASCII and, for paths, the slash. Every other byte, each byte of a
// multi-byte character included, becomes %XX with uppercase digits: a space is %20, and "/" in a
// query value is %2F.
std::string encode(std::string_view text, bool keep_slash) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' || b == '.' ||
        b == '_' || b == '~' || (b == '/' && keep_slash)) {
      out += c;
    } else {
      out += '%';
      out += digits[b >> 4];
      out += digits[b & 15];
    }
  }
  return out;
}

std::array<std::uint8_t, 32> hmac(zub::ByteView key, zub::ByteView data) {
  crypto::ensure_sodium();
  // libsodium's HMAC-SHA-256 hashes a long key itself, as RFC 2104 asks
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, key.data(), key.size());
  crypto_auth_hmacsha256_update(&state, data.data(), data.size());
  std::array<std::uint8_t, 32> out;
  crypto_auth_hmacsha256_final(&state, out.data());
  // Wipes the state, which holds data derived from the key.
  sodium_memzero(&state, sizeof state);
  return out;
}

std::string sha256_hex(zub::ByteView data) {
  crypto::ensure_sodium();
  std::array<std::uint8_t, 32> out;
  crypto_hash_sha256(out.data(), data.data(), data.size());
  return hex(out);
}

// Takes the first <name> and the first </name> after it, with no attributes or nesting, and gives
// nullopt when either is missing. &amp; is decoded last, so "&amp;lt;" gives "&lt;" and not "<".
std::optional<std::string> xml_tag(std::string_view xml, std::string_view name) {
  const std::string open = fmt::format("<{}>", name), close = fmt::format("</{}>", name);
  const auto start = xml.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  const auto from = start + open.size();
  const auto end = xml.find(close, from);
  if (end == std::string_view::npos) return std::nullopt;
  std::string text(xml.substr(from, end - from));
  replace_all(text, "&lt;", "<");
  replace_all(text, "&gt;", ">");
  replace_all(text, "&quot;", "\"");
  replace_all(text, "&apos;", "'");
  replace_all(text, "&amp;", "&");
  return text;
}

std::string amz_date(std::int64_t seconds) {
  // Negative times clamp to the epoch.
  if (seconds < 0) seconds = 0;
  // civil from days (proleptic Gregorian)
  const std::int64_t days = seconds / 86400, rem = seconds % 86400;
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // The year is counted from March, so January and February add one.
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", year, month, day, rem / 3600, rem / 60 % 60, rem % 60);
}

SignedRequest sign(const SignInput& in, const Credentials& credentials) {
  SignedRequest out;
  std::vector<Pair> query = in.query;
  // Query pairs are ordered by name and then by value, before encoding.
  std::sort(query.begin(), query.end());
  // host, x-amz-content-sha256 and x-amz-date are always signed; the session token and the
  // caller's extra headers join them. The sort compares names as given, so callers pass them in
  // lowercase, as request does.
  std::vector<Pair> headers{{"host", in.host}, {"x-amz-content-sha256", in.payload_hash}, {"x-amz-date", in.date}};
  if (credentials.session_token) headers.emplace_back("x-amz-security-token", *credentials.session_token);
  for (const auto& h : in.extra_headers) headers.push_back(h);
  std::sort(headers.begin(), headers.end());

  std::string canonical_headers;
  for (const auto& [name, value] : headers) {
    if (!out.signed_headers.empty()) out.signed_headers += ';';
    out.signed_headers += name;
    canonical_headers += fmt::format("{}:{}\n", name, trim(value));
  }
  for (const auto& [name, value] : query) {
    if (!out.canonical_query.empty()) out.canonical_query += '&';
    // Both names and values are encoded, slashes included.
    out.canonical_query += encode(name, false) + "=" + encode(value, false);
  }
  out.canonical_uri = encode(in.raw_path, true);
  // canonical_headers ends with a newline, so a blank line separates the header block from the
  // signed header list.
  out.canonical_request = fmt::format("{}\n{}\n{}\n{}\n{}\n{}", in.method, out.canonical_uri, out.canonical_query,
                                      canonical_headers, out.signed_headers, in.payload_hash);
  // The scope day is the first eight characters of the date, YYYYMMDD.
  const std::string day = in.date.substr(0, 8);
  const std::string scope = fmt::format("{}/{}/s3/aws4_request", day, in.region);
  out.string_to_sign =
      fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", in.date, scope, sha256_hex(view(out.canonical_request)));

  // The key chain starts with HMAC keyed by "AWS4" plus the secret over the day, then applies
  // region, "s3" and "aws4_request". This copy of the secret is wiped right after its only use.
  std::string first_key = "AWS4" + credentials.secret_access_key;
  auto k = hmac(view(first_key), view(day));
  sodium_memzero(first_key.data(), first_key.size());
  k = hmac(k, view(in.region));
  k = hmac(k, view("s3"));
  k = hmac(k, view("aws4_request"));
  const auto signature = hmac(k, view(out.string_to_sign));
  // The final derived key is wiped once the signature is made.
  sodium_memzero(k.data(), k.size());
  out.authorization = fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}",
                                  credentials.access_key_id, scope, out.signed_headers, hex(signature));
  // The returned headers include host; request drops it before sending.
  out.headers = std::move(headers);
  return out;
}

}  // namespace backup::s3
