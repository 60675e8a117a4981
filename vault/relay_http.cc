/*
 * Makes the relay's HTTPS calls with libcurl and checks service addresses. post and health both
 * run through perform, which opens one easy handle per call, allows only HTTPS without redirects
 * and verifies the peer. perform collects at most 1 MiB of answer and returns the body parsed as
 * JSON only for a 2xx status. Other statuses become user messages through refusal_message, and
 * parse_origin reduces an address to scheme and authority.
 */
#include "vault/relay_http.h"

#include <curl/curl.h>

#include <mutex>

#include <fmt/format.h>

#include "util/platform.h"
#include "vault/json_input.h"

#ifndef ZUB_DEFAULT_RELAY_ORIGIN
#define ZUB_DEFAULT_RELAY_ORIGIN "https://relay.zub.app"
#endif

namespace zub::vault::relay {
namespace {

using nlohmann::json;

// Answers larger than this are not the relay's small JSON objects.
constexpr std::size_t kMaxBody = std::size_t{1} << 20;

struct Body {
  std::string text;
  bool too_large = false;
};

size_t collect(char* data, size_t size, size_t n, void* user) {
  auto* body = static_cast<Body*>(user);
  const size_t len = size * n;
  // Returning less than len makes libcurl stop the transfer with an error, and too_large lets
  // perform report that error as an oversized answer.
  if (body->text.size() + len > kMaxBody) {
    body->too_large = true;
    return 0;
  }
  body->text.append(data, len);
  return len;
}

bool lower_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

Result<json> perform(const std::string& url, std::string_view bearer, bool is_post, std::chrono::milliseconds timeout) {
  static std::once_flag once;
  // libcurl's global init must run once before any handle is used, and call_once runs it only on
  // the first call to perform.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* curl = curl_easy_init();
  if (!curl) return Error::other("the HTTP client could not start");
  // Frees the header list and the handle on every return path; the list must stay alive until
  // curl_easy_perform has finished.
  struct Cleanup {
    CURL* c;
    curl_slist* headers = nullptr;
    ~Cleanup() {
      curl_slist_free_all(headers);
      curl_easy_cleanup(c);
    }
  } cleanup{curl};
  char errbuf[CURL_ERROR_SIZE] = {0};
  Body body;
  std::string auth;
  if (!bearer.empty()) {
    auth = "Authorization: Bearer " + std::string(bearer);
    cleanup.headers = curl_slist_append(cleanup.headers, auth.c_str());
  }
  const std::string cafile = ca_bundle();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  // Redirects are not followed, so a 3xx answer ends as a status outside 2xx and goes to
  // refusal_message.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!cafile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, cafile.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // NOSIGNAL keeps libcurl's timeouts from using signals, which matters when calls run off the
  // main thread.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  if (cleanup.headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, cleanup.headers);
  if (is_post) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, 0L);
  }
  const CURLcode code = curl_easy_perform(curl);
  // the header held the secret: wipe our copy
  std::fill(auth.begin(), auth.end(), '\0');
  if (code != CURLE_OK) {
    if (body.too_large) return Error::invalid_data("The public service sent an answer that is too large.");
    return Error::other(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code)));
  }
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) return Error::other(refusal_message(status, body.text));
  return read_json(body.text);
}

}  // namespace

std::string_view default_origin() { return ZUB_DEFAULT_RELAY_ORIGIN; }

std::string bad_origin_message() {
  return fmt::format("Use an HTTPS service address, for example {}.", default_origin());
}

Result<Origin> parse_origin(std::string_view text) {
  const auto bad = [] { return Error::invalid_input(bad_origin_message()); };
  if (text.size() < 8 || !lower_equals(text.substr(0, 8), "https://")) return bad();
  std::string_view rest = text.substr(8);
  const std::size_t end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, end);
  const std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  // Only an empty tail or a single "/" may follow the authority; any path, query or fragment is
  // refused.
  if (!tail.empty() && tail != "/") return bad();
  if (authority.empty() || authority.find('@') != std::string_view::npos) return bad();
  for (const char c : authority) {
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F || c == '\\') return bad();
  }
  Origin o;
  std::string_view host = authority;
  std::string_view port;
  // A bracketed host keeps its colons: "[::1]:8443" gives host "::1" and port 8443, and text after
  // "]" must start with ":".
  if (host.front() == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return bad();
    const std::string_view after = host.substr(close + 1);
    if (!after.empty() && after.front() != ':') return bad();
    if (!after.empty()) port = after.substr(1);
    host = host.substr(1, close - 1);
    if (!after.empty() && port.empty()) return bad();
  } else if (const std::size_t colon = host.find(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
    if (port.empty()) return bad();
  }
  if (host.empty()) return bad();
  if (!port.empty()) {
    unsigned long n = 0;
    // At most five digits keeps n small before the 1..65535 check; without a port, o.port keeps
    // Origin's default.
    if (port.size() > 5) return bad();
    for (const char c : port) {
      if (c < '0' || c > '9') return bad();
      n = n * 10 + static_cast<unsigned long>(c - '0');
    }
    if (n == 0 || n > 65535) return bad();
    o.port = static_cast<std::uint16_t>(n);
  }
  o.host = std::string(host);
  o.text = std::string(text.substr(0, 8 + authority.size()));
  return o;
}

std::string refusal_message(long status, std::string_view body) {
  auto value = read_json(body);
  if (value.ok() && value->is_object()) {
    const auto code = value->find("code");
    if (code != value->end() && code->is_string()) {
      const std::string& c = code->get_ref<const std::string&>();
      if (c == "enrollment_closed") return "Registration is closed right now. Try again later.";
      if (c == "daily_limit") return "The daily limit was reached. Try again tomorrow.";
      if (c == "rate_limited") return "Too many attempts. Try again in an hour.";
    }
  }
  // Any other refusal, non-JSON body or unknown code falls back to a message with the status
  // number.
  return fmt::format("The public service is unavailable or did not allow this action (HTTP {}).", status);
}

Result<json> post(const std::string& url, std::string_view bearer, std::chrono::milliseconds timeout) {
  return perform(url, bearer, true, timeout);
}

Result<json> health(std::string_view origin) {
  const Origin o = ZUB_TRY(parse_origin(origin));
  // health is a GET with no bearer and a 10 s timeout, where post takes the caller's timeout.
  auto answer = ZUB_TRY(perform(o.text + "/health", {}, false, std::chrono::seconds(10)));
  if (!answer.is_object()) return Error::invalid_data("The public service sent an answer that is not an object.");
  return answer;
}

// Empty when SSL_CERT_FILE is unset, which leaves libcurl's built-in CA setting in place.
std::string ca_bundle() { return platform::current().getenv("SSL_CERT_FILE").value_or(""); }

}  // namespace zub::vault::relay
