/*
 * Drives one relay connection from start to stop. start checks the origin, opens and closes the
 * vault's workspace once, loads or enrols the device identity, builds the request executor, and
 * gives the channel a serve callback that passes each message through answer to that executor. The
 * callback holds only a raw executor pointer, so stop stops the channel before it resets
 * executor_. Any failure after the channel was opened, including a refused pairing, runs stop
 * before returning.
 */
#include "vault/relay_connection.h"

#include "vault/relay_channel.h"
#include "vault/relay_device.h"
#include "vault/relay_dispatch.h"
#include "vault/relay_execute.h"
#include "vault/relay_http.h"
#include "vault/workspace.h"

namespace zub::vault::relay {

using nlohmann::json;

PublicConnection::PublicConnection(ConnectionOptions options) : options_(std::move(options)) {}

PublicConnection::~PublicConnection() {
  // If any of the three is set, start got at least as far as loading an identity, so stop still
  // revokes it and drops open uploads along with the executor.
  if (channel_ || identity_ || executor_) stop();
}

Result<json> PublicConnection::start(const Vault& vault, std::string_view origin) {
  // A channel whose thread outlived an earlier stop's join stays in channel_ and alive, so start
  // refuses then too, not only while connected.
  if (channel_ && channel_->alive()) return Error::other(std::string(kStopFirst));
  const Origin checked = ZUB_TRY(parse_origin(origin));
  {
    // proves the vault unlocked, not busy and compatible before anything is sent
    auto ws = ZUB_TRY(workspace(vault));
    ZUB_TRY(ws.close());
  }
  origin_ = checked.text;
  vault_ = &vault;
  // Set before the channel exists, so the stop on any later failure path can still revoke this
  // identity.
  identity_ = ZUB_TRY(enrol_or_load(origin_, vault.repo()));

  executor_ = std::make_unique<RequestExecutor>(vault, options_.file_options);
  // This pointer stays valid only while executor_ lives; stop resets executor_ only after the
  // channel's stop has waited for the operation in flight.
  RequestExecutor* executor = executor_.get();
  ChannelConfig config{.host = checked.host,
                       .port = checked.port,
                       .device_id = identity_->device_id,
                       .device_secret = keychain::Secret(identity_->device_secret.view()),
                       .timing = options_};
  channel_ = Channel::open(std::move(config), [executor](const std::string& message) {
    return answer(message, [executor](const json& request) { return executor->execute(request); });
  });
  const bool ready = channel_->wait_ready(options_.ready_wait);
  // No text while not ready means the wait ran out, hence kTimedOut; a text means the first
  // attempt failed. Both cases stop the half-started connection.
  if (std::string error = channel_->error(); !ready || !error.empty()) {
    stop();
    return Error::other(error.empty() ? std::string(kTimedOut) : std::move(error));
  }
  auto pairing = new_pairing();
  if (!pairing.ok()) {
    stop();
    return std::move(pairing).take_error();
  }
  // url_ is set only once the pairing succeeded, so a failed start leaves it empty.
  url_ = (*pairing)["url"].get<std::string>();
  return pairing;
}

Result<json> PublicConnection::new_pairing() {
  if (!identity_) return Error::other("The public connection is not running.");
  const json answer = ZUB_TRY(relay::new_pairing(origin_, *identity_));
  // Of the relay's answer only mcp_url (renamed url) and code are passed on.
  return json{{"url", answer["mcp_url"]}, {"code", answer["code"]}};
}

json PublicConnection::stop() {
  if (channel_) {
    channel_->stop(options_.join_wait);
    // a thread that outlived the join keeps the slot taken (start refuses)
    if (!channel_->alive()) channel_.reset();
  }
  // the worker is done: open uploads and their staging go now
  executor_.reset();
  bool revoked = false;
  // With no identity or no origin nothing was enrolled here, so revoked stays false; a second stop
  // in a row takes this path.
  if (identity_ && !origin_.empty()) revoked = revoke(origin_, *identity_);
  identity_.reset();
  vault_ = nullptr;
  url_.clear();
  return json{{"revoked", revoked}};
}

}  // namespace zub::vault::relay
