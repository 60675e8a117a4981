/*
 * Implements the storage interface over an S3 bucket. Each key maps to a bucket path under the
 * configured prefix and goes through request, which signs every attempt afresh with sign and
 * retries transient failures; fail turns unwanted statuses into errors. The BodyLimit passed with
 * each request decides, per status, how many body bytes the client keeps, so error answers stay
 * small while whole objects and listing pages get larger caps. list follows continuation tokens
 * across pages and reads each page with parse_listing, which takes its key, size and time fields
 * through xml_tag, parse_size and parse_last_modified.
 */
#include "backup/s3/s3_storage.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "util/platform.h"
#include "util/text.h"

namespace backup::s3 {

namespace {

// what we keep of an answer we only read a message or a listing from
constexpr std::uint64_t kSmallBody = 1u << 20;
// Cap on a kept listing page; list refuses a page that goes past it.
constexpr std::uint64_t kListingBody = 64u << 20;

// Statuses worth another attempt; request also retries status 0, meaning a transport failure.
bool retried_status(std::uint16_t s) { return s == 408 || s == 429 || s == 500 || s == 502 || s == 503 || s == 504; }

bool is_success(std::uint16_t s) { return s >= 200 && s <= 299; }

// A BodyLimit that keeps `keep` bytes for status `wanted` and kSmallBody for any other status,
// enough for an error Message. With wanted 0, as put and remove pass, every real status gets
// kSmallBody.
BodyLimit small_unless(std::uint16_t wanted, std::uint64_t keep) {
  return [wanted, keep](std::uint16_t s) { return s == wanted ? keep : kSmallBody; };
}

// fail uses this so that an empty Message leaves no trailing space.
std::string trim_end(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Reads an optional sign followed by at least one digit; any other character, a space included,
// gives nullopt. parse_last_modified only passes fields of two or four characters, so the value
// stays far from overflow.
std::optional<std::int64_t> signed_field(std::string_view s) {
  std::size_t i = 0;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return std::nullopt;
  std::int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return negative ? -v : v;
}

bool is_loopback(const std::string& host) {
  std::string name = host;
  if (!name.empty() && name[0] == '[') name = name.substr(1, name.find(']') - 1);
  else name = name.substr(0, name.find(':'));
  return name == "localhost" || name == "::1" || name.rfind("127.", 0) == 0;
}

}  // namespace

// The overflow test rejects any digit that would pass the maximum. For 18446744073709551615 the
// last 5 fits, while a 6 in its place or one more digit returns 0.
std::uint64_t parse_size(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return 0;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return 0;
    v = v * 10 + d;
  }
  return v;
}

std::optional<std::int64_t> parse_last_modified(std::string_view text) {
  // Fields sit at fixed positions of YYYY-MM-DDTHH:MM:SS. The separators and anything after the
  // 19th character are not read.
  if (text.size() < 19) return std::nullopt;
  const auto field = [&](std::size_t at, std::size_t n) { return signed_field(text.substr(at, n)); };
  const auto year = field(0, 4), month = field(5, 2), day = field(8, 2), hour = field(11, 2), minute = field(14, 2),
             second = field(17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // days from civil, with floor division for years before 0
  const std::int64_t y = *month <= 2 ? *year - 1 : *year;
  // Floor division: for y = -1 the era is -1, not 0.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t mp = *month > 2 ? *month - 3 : *month + 9;
  const std::int64_t doy = (153 * mp + 2) / 5 + *day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 2000-02-29: y 1999, era 4, yoe 399, mp 11, doy 365, doe 146096, days 584388 + 146096 -
  // 719468 = 11016, which is 951782400 s. 0000-03-01 gives days -719468, or -62162035200 s.
  const std::int64_t days = era * 146097 + doe - 719468;
  return days * 86400 + *hour * 3600 + *minute * 60 + *second;
}

ListingPage parse_listing(std::string_view body) {
  ListingPage page;
  static constexpr std::string_view open = "<Contents>", close = "</Contents>";
  // Each block runs from just after one <Contents> to the next <Contents> or the end of the body,
  // then is cut at </Contents> if present. An unclosed last block therefore still parses.
  for (auto at = body.find(open); at != std::string_view::npos;) {
    const auto from = at + open.size();
    const auto next = body.find(open, from);
    std::string_view entry = body.substr(from, next == std::string_view::npos ? std::string_view::npos : next - from);
    entry = entry.substr(0, entry.find(close));
    auto key = xml_tag(entry, "Key");
    auto size = xml_tag(entry, "Size");
    // Entries missing Key or Size are skipped. A missing or unreadable LastModified only leaves
    // modified empty.
    if (key && size) {
      const auto modified = xml_tag(entry, "LastModified");
      page.entries.push_back({std::move(*key), parse_size(*size),
                              modified ? parse_last_modified(*modified) : std::nullopt});
    }
    at = next;
  }
  // Searched in the whole body; only the exact text "true", after entity decoding, counts.
  page.truncated = xml_tag(body, "IsTruncated") == std::optional<std::string>("true");
  page.next_token = xml_tag(body, "NextContinuationToken");
  return page;
}

// credentials_ copies fields of config_, which is initialised first because it is declared first.
S3Storage::S3Storage(S3Config config, std::string host, std::uint64_t max_object)
    : config_(std::move(config)),
      host_(std::move(host)),
      credentials_{config_.access_key_id, config_.secret_access_key, config_.session_token},
      client_(std::make_unique<HttpClient>()),
      max_object_(max_object) {}

// With an empty prefix the key is the path itself; otherwise the path is prefix/key.
std::string S3Storage::object_path(const std::string& key) const {
  return config_.prefix.empty() ? key : fmt::format("{}/{}", config_.prefix, key);
}

zub::Result<S3Response> S3Storage::request(const std::string& method, const std::string& path,
                                           const std::vector<Pair>& query, const std::vector<Pair>& extra_headers,
                                           zub::ByteView body, const BodyLimit& limit) {
  SignInput in;
  in.method = method;
  in.host = host_;
  // Path-style addressing puts the bucket in the first path segment. The empty path that list
  // passes gives "/bucket/".
  in.raw_path = fmt::format("/{}/{}", config_.bucket, path);
  in.query = query;
  in.extra_headers = extra_headers;
  // The payload hash is computed once; only the date and the signature change per attempt.
  in.payload_hash = sha256_hex(body);
  in.region = config_.region;
  for (unsigned n = 0;; ++n) {
    // Each attempt is re-signed with the current time, so a retry after a long sleep carries a
    // fresh date.
    in.date = amz_date(zub::platform::current().now().tv_sec);
    const SignedRequest s = sign(in, credentials_);
    std::vector<Pair> headers;
    // The signed host header is left out of the list handed to the client; every other signed
    // header is sent.
    for (const auto& h : s.headers)
      if (h.first != "host") headers.push_back(h);
    headers.emplace_back("authorization", s.authorization);
    const std::string url =
        config_.endpoint + s.canonical_uri + (s.canonical_query.empty() ? "" : "?" + s.canonical_query);

    HttpFailure failure{};
    HttpResponse r = client_->send(method, url, headers, body, limit, failure);
    // Status 0 means no HTTP answer arrived.
    if (r.status == 0 && failure.kind == HttpFailure::Kind::Unformable)
      return zub::Error::invalid_input(failure.message);  // no attempt can ever succeed
    const bool retry = r.status == 0 || retried_status(r.status);
    // Statuses that are not retried, errors included, come back as a response for the caller to
    // judge. n counts attempts from 0, so retries = 3 allows four attempts.
    if (!retry || n >= config_.retries) {
      // "connection aborted" has no kind of its own here: Other
      if (r.status == 0) return zub::Error::other(failure.message);
      return S3Response{r.status, std::move(r.body), r.over_limit};
    }
    // Sleeps base × 1, 2, 4 … 32, then 64 from the seventh sleep on. With retries = 3 the three
    // sleeps are base, 2 × base and 4 × base.
    const auto factor = n >= 6 ? 64u : (1u << n);
    std::this_thread::sleep_for(config_.retry_base_delay * factor);
  }
}

zub::Error S3Storage::fail(const std::string& op, const std::string& key, const S3Response& response) {
  // Any status without a case below stays Other.
  zub::ErrorKind kind = zub::ErrorKind::Other;
  switch (response.status) {
    case 404: kind = zub::ErrorKind::NotFound; break;
    case 401:
    case 403: kind = zub::ErrorKind::PermissionDenied; break;
    case 412: kind = zub::ErrorKind::AlreadyExists; break;
    case 416: kind = zub::ErrorKind::UnexpectedEof; break;
    default: break;
  }
  // The body is decoded lossily, so a non-UTF-8 answer still gives text; the detail is empty when
  // Message is absent.
  const std::string text = zub::utf8_lossy(zub::as_text(response.body));
  const std::string detail = xml_tag(text, "Message").value_or("");
  // With no Message, "S3 get config: HTTP 403 " is trimmed to "S3 get config: HTTP 403".
  return zub::Error(kind, trim_end(fmt::format("S3 {} {}: HTTP {} {}", op, key, response.status, detail)));
}

std::string S3Storage::describe() {
  std::string s = fmt::format("s3://{}/{}", config_.bucket, config_.prefix);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

zub::Result<zub::Bytes> S3Storage::get(const std::string& key) {
  // A 200 body may reach max_object_; an error answer keeps kSmallBody, enough for fail.
  const S3Response r = ZUB_TRY(request("GET", object_path(key), {}, {}, {}, small_unless(200, max_object_)));
  if (r.status != 200) return fail("get", key, r);
  // Going over the limit means the body was cut, so it is refused rather than returned short.
  if (r.over_limit)
    return zub::Error::invalid_data(fmt::format("S3 get {}: the answer is larger than any repository object", key));
  return r.body;
}

zub::Result<zub::Bytes> S3Storage::get_range(const std::string& key, std::uint64_t offset, std::uint32_t length) {
  // A zero length returns without a request, which also keeps end - 1 below from wrapping.
  if (length == 0) return zub::Bytes{};
  // Refuses offsets whose end would overflow u64.
  if (offset > UINT64_MAX - length) return zub::Error::unexpected_eof("");  // past the end of any object
  const std::uint64_t end = offset + length;
  // a 206 keeps one byte more than asked, to tell an overlong answer; a 200
  // (range ignored) stops once it holds the asked bytes
  const BodyLimit limit = [&](std::uint16_t s) -> std::uint64_t {
    if (s == 206) return std::uint64_t{length} + 1;
    if (s == 200) return end;
    return kSmallBody;
  };
  // The range header is inclusive, so offset 2 and length 3 send bytes=2-4.
  S3Response r = ZUB_TRY(request("GET", object_path(key), {}, {{"range", fmt::format("bytes={}-{}", offset, end - 1)}},
                                 {}, limit));
  if (r.status == 206) {
    // The 206 limit keeps up to length + 1 bytes. Only a body of exactly length bytes is accepted;
    // a short one (the range ran past the end) or an overlong one is UnexpectedEof.
    if (r.body.size() != length) return zub::Error::unexpected_eof("");
    return std::move(r.body);
  }
  if (r.status == 200) {
    // When the server ignores the range and sends 200, the kept prefix must reach end before
    // [offset, end) is cut from it.
    if (r.body.size() < end) return zub::Error::unexpected_eof("");
    return zub::Bytes(r.body.begin() + static_cast<std::ptrdiff_t>(offset), r.body.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return fail("get", key, r);
}

zub::Result<void> S3Storage::put(const std::string& key, zub::ByteView data) {
  // Every status keeps only a small body, and any 2xx counts as success.
  const S3Response r = ZUB_TRY(request("PUT", object_path(key), {}, {}, data, small_unless(0, 0)));
  if (!is_success(r.status)) return fail("put", key, r);
  return zub::ok();
}

zub::Result<void> S3Storage::put_new(const std::string& key, zub::ByteView data) {
  // if-none-match: * makes the server refuse a key that already exists, and fail maps its 412 to
  // AlreadyExists.
  const S3Response r =
      ZUB_TRY(request("PUT", object_path(key), {}, {{"if-none-match", "*"}}, data, small_unless(0, 0)));
  if (!is_success(r.status)) return fail("put", key, r);
  return zub::ok();
}

zub::Result<void> S3Storage::remove(const std::string& key) {
  const S3Response r = ZUB_TRY(request("DELETE", object_path(key), {}, {}, {}, small_unless(0, 0)));
  // Removing a missing key succeeds.
  if (!is_success(r.status) && r.status != 404) return fail("delete", key, r);
  return zub::ok();
}

zub::Result<std::vector<storage::ObjectInfo>> S3Storage::list(const std::string& prefix) {
  // With prefix "p", the argument "packs/" asks the server for "p/packs/".
  const std::string listing_prefix = config_.prefix.empty() ? "" : config_.prefix + "/";
  std::vector<storage::ObjectInfo> out;
  std::optional<std::string> token;
  for (;;) {
    // The query is rebuilt for each page; after the first page it carries the previous page's
    // token.
    std::vector<Pair> query{{"list-type", "2"}, {"prefix", listing_prefix + prefix}};
    if (token) query.emplace_back("continuation-token", *token);
    const S3Response r = ZUB_TRY(request("GET", "", query, {}, {}, small_unless(200, kListingBody)));
    if (r.status != 200) return fail("list", prefix, r);
    // A page over the limit is refused rather than parsed from a cut body.
    if (r.over_limit) return zub::Error::invalid_data("S3 listing page is larger than 64 MiB");
    const ListingPage page = parse_listing(zub::utf8_lossy(zub::as_text(r.body)));
    for (const auto& e : page.entries) {
      // Keys outside the repository prefix are dropped; the rest are returned relative to it.
      if (e.key.compare(0, listing_prefix.size(), listing_prefix) != 0) continue;
      // A missing time is stored as 0 with the known flag false.
      out.push_back({e.key.substr(listing_prefix.size()), e.size, e.modified.value_or(0), e.modified.has_value()});
    }
    if (!page.truncated) return out;
    // A truncated page without a token would leave no way to continue.
    if (!page.next_token) return zub::Error::invalid_data("S3 listing is truncated but has no continuation token");
    token = page.next_token;
  }
}

// Always succeeds without a request.
zub::Result<void> S3Storage::clear_partial() { return zub::ok(); }

// Always reports 4.
unsigned S3Storage::concurrency() { return 4; }

zub::Result<std::shared_ptr<storage::Storage>> make_storage(const S3Config& config, const std::string& host) {
  if (config.endpoint.rfind("http://", 0) == 0 && !is_loopback(host)) {
    const std::string line =
        fmt::format("warning: {} is not encrypted: object names and listings travel in clear\n", config.endpoint);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
  return std::shared_ptr<storage::Storage>(std::make_shared<S3Storage>(config, host));
}

}  // namespace backup::s3
