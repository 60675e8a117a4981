/*
 * Enrols a device with the relay or reloads its stored identity, then requests pairings or a
 * revoke by HTTPS POST. Enrolment sends no bearer, and pairing and revoke send the identity's
 * secret as one. enrol_or_load comes first because the other two need its device id and secret.
 */
#include "vault/relay_device.h"

#include "vault/relay_http.h"

namespace zub::vault::relay {
namespace {

// Builds <origin>/devices/<id>/<what>, for example <origin>/devices/<id>/pair. The origin must not
// end in "/", as parse_origin's text never does, or the path gets a double slash.
std::string device_url(std::string_view origin, const DeviceIdentity& identity, std::string_view what) {
  return std::string(origin) + "/devices/" + identity.device_id + "/" + std::string(what);
}

}  // namespace

Result<DeviceIdentity> enrol_or_load(std::string_view origin, std::string_view location) {
  auto stored = ZUB_TRY(load_identity(origin, location));
  if (stored) return std::move(*stored);
  const auto answer = ZUB_TRY(post(std::string(origin) + "/devices", {}));
  auto identity = ZUB_TRY(identity_from_json(answer));
  ZUB_TRY(store_identity(origin, location, identity));
  return identity;
}

Result<nlohmann::json> new_pairing(std::string_view origin, const DeviceIdentity& identity) {
  auto answer = ZUB_TRY(post(device_url(origin, identity, "pair"), identity.device_secret.view()));
  const auto text = [&](const char* key) {
    const auto it = answer.is_object() ? answer.find(key) : answer.end();
    return it != answer.end() && it->is_string();
  };
  if (!text("mcp_url") || !text("code")) return Error::invalid_data("The public service sent no pairing.");
  return answer;
}

bool revoke(std::string_view origin, const DeviceIdentity& identity) {
  return post(device_url(origin, identity, "revoke"), identity.device_secret.view()).ok();
}

}  // namespace zub::vault::relay
