// One HTTP client per S3 storage, shared by every thread that uses it: each
// request runs on its own libcurl handle, and all handles share connections,
// DNS answers and TLS sessions. Error statuses come back as responses; TLS
// certificates are always verified (system store, or SSL_CERT_FILE).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "util/bytes.h"
#include "util/error.h"

namespace backup::s3 {

struct HttpResponse {
  std::uint16_t status = 0;
  zub::Bytes body;
  // the body was longer than the limit: `body` holds the first limit bytes
  bool over_limit = false;
};

// How many body bytes a caller keeps for a given status; reading stops there.
using BodyLimit = std::function<std::uint64_t(std::uint16_t status)>;

struct HttpFailure {
  enum class Kind { Unformable, Transport } kind;
  std::string message;
};

class HttpClient {
 public:
  // Proxies from the environment: the first non-empty of ALL_PROXY,
  // all_proxy, HTTPS_PROXY, https_proxy, HTTP_PROXY, http_proxy, bypassed for
  // NO_PROXY (else no_proxy).
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Headers are sent as given (the Host header comes from the URL). On a
  // failure `failure` is filled and the result has status 0.
  HttpResponse send(const std::string& method, const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
                    zub::ByteView body, const BodyLimit& limit, HttpFailure& failure);

 private:
  struct Shared;
  std::unique_ptr<Shared> shared_;
};

}  // namespace backup::s3
