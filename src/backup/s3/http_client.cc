/*
 * Sends one HTTP request per call through libcurl, with every easy handle attached to one share
 * handle. The share holds connections, DNS answers and TLS sessions, guarded by one mutex per lock
 * kind. send refuses headers or a URL with control characters, fills a Transfer that the header,
 * body and upload callbacks read and update, performs the request, and returns a response or fills
 * a failure. Sockets records each socket libcurl opens through the open-socket callback, so the
 * callbacks can find a transfer's socket by its ports and set TCP_QUICKACK. Proxy variables are
 * read once, in the constructor.
 */
#include "backup/s3/http_client.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <optional>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "util/platform.h"

namespace backup::s3 {

namespace {

// An empty value counts as unset, so an empty ALL_PROXY falls through to the next name.
std::optional<std::string> first_env(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    auto v = zub::platform::current().getenv(name);
    if (v && !v->empty()) return v;
  }
  return std::nullopt;
}

// The sockets libcurl opened through us and has not closed, so that a
// transfer can find its own (libcurl names a transfer's socket only once it
// has ended).
struct Sockets {
  std::mutex lock;
  std::vector<curl_socket_t> open;

  // Opening the socket here, close-on-exec where the flag exists, is what lets it be recorded. A
  // failed socket is returned as is and is not recorded.
  static curl_socket_t on_open(void* user, curlsocktype, curl_sockaddr* a) {
#ifdef SOCK_CLOEXEC
    const curl_socket_t s = ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
#else
    const curl_socket_t s = ::socket(a->family, a->socktype, a->protocol);
#endif
    if (s == CURL_SOCKET_BAD) return s;
    auto& self = *static_cast<Sockets*>(user);
    std::lock_guard guard(self.lock);
    self.open.push_back(s);
    return s;
  }

  // The entry is erased under the lock before the close, so a descriptor number reused after the
  // close cannot match a stale entry in ack_now.
  static int on_close(void* user, curl_socket_t s) {
    auto& self = *static_cast<Sockets*>(user);
    {
      std::lock_guard guard(self.lock);
      std::erase(self.open, s);
    }
    return ::close(s);
  }

  // Servers that write a response's head and its body apart without
  // TCP_NODELAY (radosgw does) hold a small body back until the head is
  // acknowledged, and on a reused connection Linux delays that ACK by 40 ms:
  // each small request then took about 45 ms. So whenever data has arrived
  // the transfer's socket acknowledges at once; the flag does not stick, so
  // it is set each time. The socket is the one whose ports libcurl reports;
  // a wrong match would only cost an early ACK. Without the flag, nothing.
  void ack_now([[maybe_unused]] CURL* curl) {
#ifdef TCP_QUICKACK
    // Both ports are asked for on each call; if either is unknown, nothing is set.
    long local = 0, remote = 0;
    if (curl_easy_getinfo(curl, CURLINFO_LOCAL_PORT, &local) != CURLE_OK || local <= 0) return;
    if (curl_easy_getinfo(curl, CURLINFO_PRIMARY_PORT, &remote) != CURLE_OK || remote <= 0) return;
    std::lock_guard guard(lock);
    for (const curl_socket_t s : open) {
      // A socket matches only when both its local and its peer port equal libcurl's; the first
      // match is flagged.
      if (port_of(s, &::getsockname) != local || port_of(s, &::getpeername) != remote) continue;
      const int one = 1;
      ::setsockopt(s, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
      return;
    }
#endif
  }

  // Returns -1 when the name call fails or the family is neither IPv4 nor IPv6; -1 never equals
  // the positive ports ack_now compares against.
  static long port_of(curl_socket_t s, int (*name)(int, sockaddr*, socklen_t*)) {
    sockaddr_storage a{};
    socklen_t n = sizeof a;
    if (name(s, reinterpret_cast<sockaddr*>(&a), &n) != 0) return -1;
    if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
    if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
    return -1;
  }
};

// Per-request state handed to every callback as user data. It lives on send's stack for the whole
// curl_easy_perform.
struct Transfer {
  CURL* curl = nullptr;
  Sockets* sockets = nullptr;
  const BodyLimit* limit = nullptr;
  HttpResponse* response = nullptr;
  zub::ByteView upload;
  // Bytes of upload already handed to libcurl.
  std::size_t uploaded = 0;
  // The body byte limit for this response's status, fixed at the first body chunk.
  std::uint64_t keep = 0;
  bool keep_known = false;
  bool stopped = false;  // we ended the transfer: the limit was reached
};

std::size_t on_header(char* line, std::size_t, std::size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  // once per head: at the empty line that ends it
  if (n <= 2 && (n == 0 || line[0] == '\r' || line[0] == '\n')) t.sockets->ack_now(t.curl);
  // Returning n tells libcurl the whole line was taken; any other value would abort the transfer.
  return n;
}

std::size_t on_body(char* data, std::size_t, std::size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  t.sockets->ack_now(t.curl);
  // The limit is asked once, at the first body chunk, when the status is known. Example: a limit
  // of 1024 keeps at most 1024 bytes across all chunks.
  if (!t.keep_known) {
    long code = 0;
    curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &code);
    t.keep = (*t.limit)(static_cast<std::uint16_t>(code));
    t.keep_known = true;
  }
  auto& body = t.response->body;
  // The body never grows past keep, so this subtraction cannot wrap.
  const std::uint64_t room = t.keep - body.size();
  // Example: keep 100, body 90, chunk 30 → 10 bytes are kept, over_limit is set and the transfer
  // is stopped.
  if (n > room) {
    body.insert(body.end(), data, data + room);
    t.response->over_limit = true;
    t.stopped = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  body.insert(body.end(), data, data + n);
  return n;
}

std::size_t on_upload(char* out, std::size_t size, std::size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  // Copies at most libcurl's buffer size (size * n) from where the last call ended. Returning 0
  // tells libcurl the upload is complete.
  const std::size_t give = std::min(size * n, t.upload.size() - t.uploaded);
  if (give) std::memcpy(out, t.upload.data() + t.uploaded, give);
  t.uploaded += give;
  return give;
}

// CR or LF would start a new line in the request and NUL would cut the C string, so such input is
// refused before any handle is made.
bool has_control(const std::string& s) {
  for (const char c : s)
    if (c == '\r' || c == '\n' || c == '\0') return true;
  return false;
}

}  // namespace

// Held through a unique_ptr, so its address stays stable for the share's user data and the socket
// callbacks.
struct HttpClient::Shared {
  CURLSH* share = nullptr;
  // One mutex per libcurl lock kind, indexed by curl_lock_data.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::optional<std::string> proxy;
  std::optional<std::string> no_proxy;
  Sockets sockets;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) { static_cast<Shared*>(user)->locks[data].unlock(); }
};

HttpClient::HttpClient() : shared_(std::make_unique<Shared>()) {
  static std::once_flag once;
  // libcurl's global init runs once per process, before the first share handle is made.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  shared_->share = curl_share_init();
  curl_share_setopt(shared_->share, CURLSHOPT_LOCKFUNC, &Shared::lock);
  curl_share_setopt(shared_->share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
  curl_share_setopt(shared_->share, CURLSHOPT_USERDATA, shared_.get());
  // Sharing connections lets a later request reuse a kept-alive connection from an earlier one,
  // whichever thread ran it.
  curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  // our own reading of the variables: libcurl picks by scheme and ignores
  // the upper-case HTTP_PROXY
  shared_->proxy = first_env({"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"});
  shared_->no_proxy = first_env({"NO_PROXY", "no_proxy"});
}

// Only the share is cleaned up here; send already cleans up each easy handle.
HttpClient::~HttpClient() { curl_share_cleanup(shared_->share); }

// Any HTTP status, errors included, comes back as a response. Refused input, a failed handle or a
// transport error fills failure and leaves status 0.
HttpResponse HttpClient::send(const std::string& method, const std::string& url,
                              const std::vector<std::pair<std::string, std::string>>& headers, zub::ByteView body,
                              const BodyLimit& limit, HttpFailure& failure) {
  HttpResponse response;
  // Headers are checked before the URL, and the message names the first bad header.
  for (const auto& [name, value] : headers) {
    if (has_control(name) || has_control(value)) {
      failure = {HttpFailure::Kind::Unformable, fmt::format("header {} holds a line break or NUL", name)};
      return response;
    }
  }
  if (has_control(url)) {
    failure = {HttpFailure::Kind::Unformable, "the URL holds a line break or NUL"};
    return response;
  }
  CURL* curl = curl_easy_init();
  if (!curl) {
    failure = {HttpFailure::Kind::Transport, "cannot create an HTTP handle"};
    return response;
  }
  Transfer t;
  t.curl = curl;
  t.sockets = &shared_->sockets;
  t.limit = &limit;
  t.response = &response;
  t.upload = body;
  // libcurl writes its detailed error text here; starting zeroed lets an empty buffer fall back to
  // curl_easy_strerror.
  char error[CURL_ERROR_SIZE] = {0};

  curl_slist* list = nullptr;
  for (const auto& [name, value] : headers) list = curl_slist_append(list, fmt::format("{}: {}", name, value).c_str());
  // no "100-continue" round trip, and no default Accept
  list = curl_slist_append(list, "Expect:");
  list = curl_slist_append(list, "Accept:");

  curl_easy_setopt(curl, CURLOPT_SHARE, shared_->share);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Any other scheme fails as an unsupported protocol, which is reported as Unformable.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  // Several threads share the client, and NOSIGNAL keeps libcurl from using signals for its
  // timeouts.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Redirects are not followed, so a 3xx comes back as the response.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // Limits of 600 s for the whole transfer and 20 s to connect.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 600L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 20L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (auto ca = zub::platform::current().getenv("SSL_CERT_FILE"); ca && !ca->empty())
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca->c_str());
  // an empty proxy keeps libcurl from reading the variables its own way
  curl_easy_setopt(curl, CURLOPT_PROXY, shared_->proxy ? shared_->proxy->c_str() : "");
  if (shared_->no_proxy) curl_easy_setopt(curl, CURLOPT_NOPROXY, shared_->no_proxy->c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, &Sockets::on_open);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &shared_->sockets);
  curl_easy_setopt(curl, CURLOPT_CLOSESOCKETFUNCTION, &Sockets::on_close);
  curl_easy_setopt(curl, CURLOPT_CLOSESOCKETDATA, &shared_->sockets);
  // Only PUT sends the body, streamed through on_upload with its size known in advance. Methods
  // other than GET and PUT are sent as a custom request with no body.
  if (method == "PUT") {
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, &on_upload);
    curl_easy_setopt(curl, CURLOPT_READDATA, &t);
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body.size()));
  } else if (method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  const CURLcode code = curl_easy_perform(curl);
  long status = 0;
  // The status is read before the cleanup, while the handle is still valid.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);

  // A write error caused by on_body stopping at the limit counts as success: the truncated body is
  // returned with its status.
  if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && t.stopped)) {
    response.status = static_cast<std::uint16_t>(status);
    return response;
  }
  const std::string text = error[0] ? std::string(error) : std::string(curl_easy_strerror(code));
  const bool unformable = code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL;
  failure = {unformable ? HttpFailure::Kind::Unformable : HttpFailure::Kind::Transport, text};
  // Any partial body from a failed transfer is dropped, leaving status 0.
  response = {};
  return response;
}

}  // namespace backup::s3
