// What the vault helper does with one message from the relay's channel, apart
// from the vault operations themselves: reading the request, the whole-number
// rule of arguments, and the two reply forms
//   {"id": <the request's id>, "result": <the operation's result>}
//   {"id": <the request's id, or null>, "error": "Vault operation failed."}
// written compact with non-ASCII escaped. The failure reply never carries the
// operation's own text. Pure; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace zub::vault::relay {

inline constexpr std::string_view kFailed = "Vault operation failed.";

// A whole number from a JSON number (finite, in range, cut toward zero) or a
// text that spells one: white space around it, one sign, "_" only between
// digits ("1_000"). Booleans, null, objects, lists, "1.5" and values outside
// the 64-bit range fail.
Result<std::int64_t> whole_number(const nlohmann::json& value);

// Runs one request. `execute` gets the request object (it has an "id") and
// returns the operation's result.
using Execute = std::function<Result<nlohmann::json>(const nlohmann::json& request)>;

// The reply to one channel message, or nothing when the message is not JSON
// or not a JSON object (the caller then ends the connection, sending nothing).
// A request without "id" is not carried out: its reply is the failure reply
// with id null.
std::optional<std::string> answer(std::string_view message, const Execute& execute);

// The two reply texts.
std::string result_reply(const nlohmann::json& id, const nlohmann::json& result);
std::string failure_reply(const nlohmann::json& id);

}  // namespace zub::vault::relay
