// The relay channel: one outbound WebSocket over TLS to
// wss://<host>:<port>/devices/<device id>/channel with the bearer secret in
// the opening handshake, kept open by a thread with its own event loop.
//
// Opening (TCP, TLS, WebSocket handshake) gets open_timeout; the relay's
// certificate and host name are verified against the system store or
// $SSL_CERT_FILE, always. Incoming messages over 4 MiB end the connection. A
// ping goes out every ping_period; no pong within pong_deadline counts as
// lost. After a lost connection the loop waits (1, 2, 4 ... 30 s, in 0.1 s
// steps, ended early by stop) and opens again; every open resets the wait.
// When the very first attempt fails, the loop records kCouldNotConnect and
// ends without retrying.
//
// Messages are served strictly one after the other on a worker thread while
// the loop keeps answering the connection; a message is served only after
// the previous reply went out. `serve` gives the reply text, or nothing to
// drop the connection without a reply (a message that is no JSON object).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "util/keychain/keychain.h"
#include "vault/relay_connection.h"

namespace zub::vault::relay {

struct ChannelConfig {
  std::string host;  // without brackets for an IPv6 literal
  std::uint16_t port = 443;
  std::string device_id;
  keychain::Secret device_secret;
  ConnectionOptions timing;
};

class Channel {
 public:
  // Runs on the worker thread, one message at a time.
  using Serve = std::function<std::optional<std::string>(const std::string& message)>;

  // Starts the channel thread and its worker.
  static std::shared_ptr<Channel> open(ChannelConfig config, Serve serve);

  virtual ~Channel() = default;

  // Waits for ready (the channel opened, or its first attempt failed).
  virtual bool wait_ready(std::chrono::milliseconds limit) = 0;
  // The first attempt's failure text; empty when none. Read after ready.
  virtual std::string error() const = 0;

  // Sets stopping, hands the closing of the WebSocket to the loop, waits for
  // the channel thread up to `join_limit`, then for the operation in flight
  // (its reply is dropped). Serve is never called afterwards.
  virtual void stop(std::chrono::milliseconds join_limit) = 0;

  // The channel thread is still running.
  virtual bool alive() const = 0;
};

}  // namespace zub::vault::relay
