/*
 * Keeps each vault's relay device identity in the keychain, one item per origin and vault
 * location. identity_account hashes the pair into the account name, and entry turns that into a
 * keychain entry. load_identity reads the item and validates it through identity_from_json, the
 * same check applied to an enrolment answer. store_identity serialises the two texts as JSON and
 * writes them, wiping its temporary copies of the secret.
 */
#include "vault/relay_identity.h"

#include "util/json_writer.h"
#include "vault/canonical.h"
#include "vault/json_input.h"

namespace zub::vault::relay {
namespace {

// Building the entry can fail, so every caller goes through ZUB_TRY before reading or writing.
Result<keychain::Entry> entry(std::string_view origin, std::string_view location) {
  return keychain::Entry::make(std::string(kDeviceService), identity_account(origin, location));
}

}  // namespace

// The newline keeps origin and location apart in the hashed bytes; the result is what identifier
// makes of them.
std::string identity_account(std::string_view origin, std::string_view location) {
  std::string bytes(origin);
  bytes += '\n';
  bytes += location;
  return identifier(bytes);
}

// The lambda yields a pointer only for a non-empty string member of an object. A non-object
// answer, a missing key, a non-string or an empty text all end in the same error.
Result<DeviceIdentity> identity_from_json(const nlohmann::json& v) {
  const auto text = [&](const char* key) -> const std::string* {
    if (!v.is_object()) return nullptr;
    const auto it = v.find(key);
    return it != v.end() && it->is_string() && !it->get_ref<const std::string&>().empty()
               ? &it->get_ref<const std::string&>()
               : nullptr;
  };
  const std::string* id = text("device_id");
  const std::string* secret = text("device_secret");
  if (!id || !secret) return Error::invalid_data("The public service sent no device identity.");
  return DeviceIdentity{*id, keychain::Secret(*secret)};
}

Result<std::optional<DeviceIdentity>> load_identity(std::string_view origin, std::string_view location) {
  const auto e = ZUB_TRY(entry(origin, location));
  auto stored = ZUB_TRY(e.read());
  if (!stored) return std::optional<DeviceIdentity>();
  auto value = read_json(stored->view());
  // Unparsable JSON and a wrong shape give one message, and neither case falls back to an empty
  // result, so a damaged item is never overwritten.
  if (!value.ok()) return Error::invalid_data("The stored public device identity is not readable.");
  auto identity = identity_from_json(*value);
  if (!identity.ok()) return Error::invalid_data("The stored public device identity is not readable.");
  return std::optional<DeviceIdentity>(std::move(identity).value());
}

Result<void> store_identity(std::string_view origin, std::string_view location, const DeviceIdentity& identity) {
  const auto e = ZUB_TRY(entry(origin, location));
  nlohmann::ordered_json value;
  value["device_id"] = identity.device_id;
  value["device_secret"] = std::string(identity.device_secret.view());
  auto text = zub::json::write(value, zub::json::kSpacedAscii);
  // Clears the JSON copy of the secret once the text is made, even when writing failed.
  value["device_secret"] = "";
  if (!text.ok()) return text.error();
  keychain::Secret secret(text.value());
  // Zeroes the plain text after it has been copied into the Secret that is written.
  std::fill(text->begin(), text->end(), '\0');
  return e.write(secret.view());
}

}  // namespace zub::vault::relay
