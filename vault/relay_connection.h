// One connection of a vault to the public relay service: the device enrolled
// once and reused, one outbound WebSocket channel kept open (reconnecting
// with a back-off after it was once open), a pairing for the user, and the
// vault requests the relay forwards, answered one after the other.
//
// Life: idle -> start (origin checked, vault opened once, identity loaded or
// enrolled, channel thread started, pairing made) -> connected <-> waiting
// (channel lost, back-off 1, 2, 4, 8, 16, 30, 30... s, reset at every open)
// -> stop (channel closed, thread given 6 s, the operation in flight awaited
// and its reply dropped, open uploads and their staging removed, identity
// revoked, url cleared; the stored identity stays for the next start).
//
// Threads: start, new_pairing and stop block the caller's thread (one caller
// at a time); the channel has a thread with its own event loop, and vault
// operations run on a worker thread of it. The device secret is never shown,
// logged or put into an error text.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/error.h"
#include "vault/files.h"
#include "vault/relay_identity.h"
#include "vault/vault.h"

namespace zub::vault::relay {

inline constexpr std::string_view kStopFirst = "Stop the existing public connection first.";
inline constexpr std::string_view kTimedOut = "Timed out connecting to the public service.";
inline constexpr std::string_view kCouldNotConnect =
    "Could not connect to the public service. Check its availability and your internet connection.";

// The protocol's timings; tests shorten them.
struct ConnectionOptions {
  std::chrono::milliseconds open_timeout{15'000};   // TCP, TLS and WebSocket handshake
  std::chrono::milliseconds ping_period{20'000};
  std::chrono::milliseconds pong_deadline{20'000};
  std::chrono::milliseconds first_backoff{1'000};   // doubled after each failed attempt
  std::chrono::milliseconds max_backoff{30'000};
  std::chrono::milliseconds ready_wait{20'000};     // start's wait for the channel
  std::chrono::milliseconds join_wait{6'000};       // stop's wait for the channel thread
  files::Options file_options;
};

class Channel;
class RequestExecutor;

class PublicConnection {
 public:
  explicit PublicConnection(ConnectionOptions options = {});
  // Stops when started; removes the staging of open uploads.
  ~PublicConnection();
  PublicConnection(const PublicConnection&) = delete;
  PublicConnection& operator=(const PublicConnection&) = delete;

  // Starts serving `vault` (which must outlive the connection, or the next
  // stop) through the relay at `origin`: {"url": <MCP address>, "code": ...}.
  // Failures: kStopFirst while a channel thread lives; the origin rule's text;
  // the vault's own texts; the refusal texts or the HTTP client's text of the
  // enrolment or the pairing; kCouldNotConnect when the channel's first
  // attempt fails; kTimedOut. A failure after the channel was started runs
  // stop on its way out.
  Result<nlohmann::json> start(const Vault& vault, std::string_view origin);

  // Another pairing for the running connection: {"url": ..., "code": ...}.
  Result<nlohmann::json> new_pairing();

  // {"revoked": bool}; true only when the relay took the revoke. Safe to call
  // when not started (revoked false).
  nlohmann::json stop();

  // The MCP address of the pairing that start made; empty when stopped.
  const std::string& url() const { return url_; }

 private:
  ConnectionOptions options_;
  const Vault* vault_ = nullptr;
  std::string origin_;
  std::optional<DeviceIdentity> identity_;
  std::string url_;
  std::unique_ptr<RequestExecutor> executor_;
  std::shared_ptr<Channel> channel_;
};

}  // namespace zub::vault::relay
