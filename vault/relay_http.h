// The relay service's HTTP side, as the vault helper speaks it: the origin
// rule, POSTs to the device endpoints, the health GET and the refusal texts.
//
// Every request goes over HTTPS with the peer's certificate and host name
// verified against the system trust store, or the bundle named by
// SSL_CERT_FILE when that is set; nothing turns the check off. Redirects are
// never followed. Bearer secrets go only into the Authorization header and
// never into an error text. Any thread may call; each call blocks.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace zub::vault::relay {

// The public relay endpoint: a build setting (ZUB_DEFAULT_RELAY_ORIGIN) shared
// with the desktop application.
std::string_view default_origin();

// "Use an HTTPS service address, for example <default origin>."
std::string bad_origin_message();

// A checked origin: https (any case), a host, an optional port, no user or
// password, a path of "" or "/", no query, no fragment.
struct Origin {
  std::string text;  // as given, without its trailing "/"
  std::string host;  // without brackets for an IPv6 literal
  std::uint16_t port = 443;
};

// The origin, or bad_origin_message().
Result<Origin> parse_origin(std::string_view origin);

// The refusal text for `code` of an object body ("enrollment_closed",
// "daily_limit", "rate_limited"), else "The public service is unavailable or
// did not allow this action (HTTP {status}).".
std::string refusal_message(long status, std::string_view body);

// POST with no body to `url`, with "Authorization: Bearer <bearer>" when
// `bearer` is not empty. A 2xx answer gives its body parsed as JSON (a body
// that does not parse is a failure); any other status the refusal text; a
// transport failure the HTTP client's own text.
Result<nlohmann::json> post(const std::string& url, std::string_view bearer,
                            std::chrono::milliseconds timeout = std::chrono::seconds(30));

// GET <origin>/health within 10 s: the JSON object of the answer (its
// "enrollment_open" is what callers read); failures as for post.
Result<nlohmann::json> health(std::string_view origin);

// The CA bundle for verifying the relay: $SSL_CERT_FILE when set, else empty
// (the system store).
std::string ca_bundle();

}  // namespace zub::vault::relay
