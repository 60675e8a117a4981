#include "vaultbridge/relay_state.h"

namespace vaultbridge {

RelayState::RelayState(std::function<void(bool)> set_connected) : set_connected_(std::move(set_connected)) {}

template <class F>
auto RelayState::outside_lock(F&& work) {
  try {
    return work();
  } catch (...) {
    // a fault of the helper I/O: whatever Relay it held is released (its
    // process ended), and the machine is free for the next operation
    std::lock_guard lock(mu_);
    phase_ = Phase::idle;
    cv_.notify_all();
    throw;
  }
}

RelayState::~RelayState() { shut_down(); }

RelayInfo RelayState::info() const {
  std::lock_guard lock(mu_);
  if (phase_ == Phase::connected || phase_ == Phase::code_request) return shown_;
  return {};
}

zub::Result<RelayInfo> RelayState::start(const std::string& origin) {
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return phase_ != Phase::stopping; });
    if (phase_ != Phase::idle || shut_down_) return zub::Error::already_exists("Already connected. Disconnect first.");
    phase_ = Phase::starting;
  }
  auto relay = outside_lock([&] { return connect_relay(origin); });
  std::unique_lock lock(mu_);
  if (!relay.ok()) {
    phase_ = Phase::idle;
    cv_.notify_all();
    return std::move(relay).take_error();
  }
  RelayInfo info{true, relay->url, relay->code};
  if (shut_down_) {
    // the exit came while this session started: it goes down at once
    phase_ = Phase::stopping;
    lock.unlock();
    (void)outside_lock([&] { return stop_relay(std::move(relay).value()); });
    lock.lock();
    phase_ = Phase::idle;
    cv_.notify_all();
    return info;
  }
  relay_.emplace(std::move(relay).value());
  shown_ = info;
  phase_ = Phase::connected;
  if (set_connected_) set_connected_(true);
  cv_.notify_all();
  return info;
}

zub::Result<std::string> RelayState::new_code() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return phase_ != Phase::starting && phase_ != Phase::code_request; });
  if (phase_ != Phase::connected) return zub::Error::not_found("Not connected.");
  phase_ = Phase::code_request;
  Relay relay = std::move(*relay_);
  relay_.reset();
  lock.unlock();
  auto code = outside_lock([&] { return request_new_code(relay); });
  lock.lock();
  // back in the slot whatever happened: a dead helper stays until it is stopped
  relay_.emplace(std::move(relay));
  shown_.code = relay_->code;
  phase_ = Phase::connected;
  cv_.notify_all();
  return code;
}

std::optional<Relay> RelayState::take_for_stop(std::unique_lock<std::mutex>& lock, bool tooltip) {
  // another stop in progress is waited out too: its process has ended when
  // this returns, so a lock that follows never meets a live session
  cv_.wait(lock, [&] { return phase_ == Phase::idle || phase_ == Phase::connected; });
  if (tooltip && set_connected_) set_connected_(false);
  if (phase_ != Phase::connected) return std::nullopt;
  std::optional<Relay> relay = std::move(relay_);
  relay_.reset();
  shown_ = {};
  phase_ = Phase::stopping;
  return relay;
}

void RelayState::finish_stop(std::optional<Relay> relay, bool* revoked) {
  if (!relay) return;
  const bool r = outside_lock([&] { return stop_relay(std::move(*relay)); });
  if (revoked) *revoked = r;
  std::lock_guard lock(mu_);
  phase_ = Phase::idle;
  cv_.notify_all();
}

bool RelayState::stop() {
  std::unique_lock lock(mu_);
  std::optional<Relay> relay = take_for_stop(lock, true);
  lock.unlock();
  bool revoked = true;
  finish_stop(std::move(relay), &revoked);
  return revoked;
}

void RelayState::shut_down() {
  std::unique_lock lock(mu_);
  shut_down_ = true;
  std::optional<Relay> relay = take_for_stop(lock, false);
  lock.unlock();
  finish_stop(std::move(relay), nullptr);
}

}  // namespace vaultbridge
