// The device side of the relay protocol over HTTPS, for one origin and one
// vault: the identity enrolled once and reused, pairings and the revoke. The
// channel loop builds on these.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/error.h"
#include "vault/relay_identity.h"

namespace zub::vault::relay {

// The identity stored for (origin, location); when there is none, POST
// <origin>/devices without authorization and store its answer (a failure to
// store fails the call: the enrolment is then lost, and the next call enrols
// again). `origin` is a checked origin's text. Never replaces a stored one.
Result<DeviceIdentity> enrol_or_load(std::string_view origin, std::string_view location);

// POST <origin>/devices/<id>/pair with the bearer secret: the answer, an
// object with texts mcp_url and code.
Result<nlohmann::json> new_pairing(std::string_view origin, const DeviceIdentity& identity);

// POST <origin>/devices/<id>/revoke with the bearer secret: true only for a
// 2xx answer whose body is JSON; every failure is false and not reported.
bool revoke(std::string_view origin, const DeviceIdentity& identity);

}  // namespace zub::vault::relay
