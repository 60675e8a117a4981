/*
 * Builds the relay session returned by make_relay_session. PublicSession keeps a reference to the
 * vault and its own copy of the origin, and forwards start, new_pairing and stop to its
 * relay::PublicConnection, passing the vault and origin only to start.
 */
#include "vault/control_relay.h"

#include "vault/relay_connection.h"

namespace zub::vault::control {
namespace {

class PublicSession : public RelaySession {
 public:
  PublicSession(const Vault& vault, std::string origin) : vault_(vault), origin_(std::move(origin)) {}

  Result<nlohmann::json> start() override { return connection_.start(vault_, origin_); }
  Result<nlohmann::json> new_pairing() override { return connection_.new_pairing(); }
  nlohmann::json stop() override { return connection_.stop(); }

 private:
  // Held by reference, so the vault must outlive the session.
  const Vault& vault_;
  std::string origin_;
  relay::PublicConnection connection_;
};

}  // namespace

std::unique_ptr<RelaySession> make_relay_session(const Vault& vault, std::string origin) {
  return std::make_unique<PublicSession>(vault, std::move(origin));
}

}  // namespace zub::vault::control
