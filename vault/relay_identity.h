// The relay's name for one vault on this computer, kept in the keychain:
// service "zub-vault-public-device", account the hex SHA-256 of
// origin + "\n" + vault location, value {"device_id": ..., "device_secret": ...}
// written with ", " and ": " and non-ASCII escaped. The secret is never shown,
// logged or put into an error text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"
#include <nlohmann/json.hpp>

#include "util/keychain/keychain.h"

namespace zub::vault::relay {

inline constexpr std::string_view kDeviceService = "zub-vault-public-device";

struct DeviceIdentity {
  std::string device_id;
  keychain::Secret device_secret;
};

// The keychain account of an origin (without trailing "/") and a location.
std::string identity_account(std::string_view origin, std::string_view location);

// The stored identity; nothing when there is none. A stored value that is not
// the two texts is a failure (never replaced silently).
Result<std::optional<DeviceIdentity>> load_identity(std::string_view origin, std::string_view location);

Result<void> store_identity(std::string_view origin, std::string_view location, const DeviceIdentity& identity);

// An identity from an enrolment answer: an object with texts device_id and
// device_secret.
Result<DeviceIdentity> identity_from_json(const nlohmann::json& answer);

}  // namespace zub::vault::relay
