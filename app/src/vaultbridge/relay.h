// The relay session: one running `zub-vault ... --origin O connect` and the
// lines spoken with it ("new-code", "stop" in; RelayEvent objects out).
//
// These are the blocking parts; RelayState (relay_state.h) decides when they
// run. Threads: the blocking pool; a Relay belongs to one thread at a time.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "util/error.h"
#include "vaultbridge/helper_process.h"

namespace vaultbridge {

// One live session.
struct Relay {
  HelperProcess process;
  std::string url;   // from the connected line; "" without a text "url"
  std::string code;  // the current pairing code; replaced by each new code
};

// {"connected":..,"url":..,"code":..}, the page's view of the slot.
struct RelayInfo {
  bool connected = false;
  std::string url, code;
  nlohmann::ordered_json to_json() const;
};

// A non-blank page origin unchanged, else the default relay origin.
std::string relay_origin(const nlohmann::ordered_json* origin);

// One line of standard output as a JSON value: "the connection ended
// unexpectedly" at the end of the stream, "the vault helper returned
// something unexpected" for a line that is not one JSON value.
zub::Result<nlohmann::ordered_json> read_helper_line(HelperProcess& process);

// Starts the session and reads its first line; anything but the connected
// event ends the helper (standard input closed first, then waited for) and
// fails with helper_error_text of its standard error, else the read's text.
zub::Result<Relay> connect_relay(const std::string& origin);

// Asks for a new pairing code; on success it replaces relay.code. The Relay
// stays usable whatever happens (a dead helper fails the write).
zub::Result<std::string> request_new_code(Relay& relay);

// Writes "stop", reads the stopped line, waits for the process; the revoked
// flag (false for anything but {"event":"stopped","revoked":bool}).
bool stop_relay(Relay relay);

}  // namespace vaultbridge
