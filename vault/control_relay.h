// The relay session of `connect` over the relay client's PublicConnection.
#pragma once

#include <memory>
#include <string>

#include "vault/control_connect.h"
#include "vault/vault.h"

namespace zub::vault::control {

// A session serving `vault` (which must outlive it) through the relay at
// `origin`. Destroying it stops a connection still running.
std::unique_ptr<RelaySession> make_relay_session(const Vault& vault, std::string origin);

}  // namespace zub::vault::control
