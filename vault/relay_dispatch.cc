/*
 * Turns one channel message into one reply text. answer parses the message, hands the request to
 * the caller's execute function and wraps its result or any failure into a compact reply.
 * whole_number is the shared rule for numeric arguments: it takes JSON numbers or digit texts and
 * reduces both to a signed 64-bit value, with parse_whole_text handling the text side.
 */
#include "vault/relay_dispatch.h"

#include <cmath>
#include <limits>

#include "util/json_writer.h"
#include "vault/json_input.h"

namespace zub::vault::relay {
namespace {

using nlohmann::json;

constexpr zub::json::Style kReply{",", ":", 0, zub::json::Escaping::ascii, zub::json::BadUtf8::replace};

Result<std::int64_t> parse_whole_text(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // A lone sign, or an underscore at either end as in "_1" or "1_", fails before any digit is
  // read.
  if (s.empty() || s.front() == '_' || s.back() == '_') return Error::invalid_input("not a whole number");
  // magnitude up to 2^63, so the most negative value fits
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  std::uint64_t n = 0;
  char prev = 0;
  for (const char c : s) {
    if (c == '_') {
      if (prev == '_') return Error::invalid_input("not a whole number");
    } else if (c >= '0' && c <= '9') {
      const auto d = static_cast<std::uint64_t>(c - '0');
      // Refuses a digit before n * 10 + d could pass 2^63. For 9223372036854775808 the last step
      // has n = 922337203685477580 and d = 8, which still fits, so only the check after the loop
      // refuses it as a positive value.
      if (n > (kLimit - d) / 10) return Error::invalid_input("whole number out of range");
      n = n * 10 + d;
    } else {
      return Error::invalid_input("not a whole number");
    }
    prev = c;
  }
  if (!negative && n == kLimit) return Error::invalid_input("whole number out of range");
  // 0 - n wraps in unsigned arithmetic, so "-9223372036854775808" casts to the minimum int64.
  return negative ? static_cast<std::int64_t>(0 - n) : static_cast<std::int64_t>(n);
}

}  // namespace

Result<std::int64_t> whole_number(const json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return Error::invalid_input("whole number out of range");
    }
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_float()) {
    // Cuts toward zero first, so 1.9 gives 1 and -1.9 gives -1; NaN and infinities fail the next
    // check.
    const double d = std::trunc(v.get<double>());
    // 2^63 is exactly representable; everything below it converts
    if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) {
      return Error::invalid_input("whole number out of range");
    }
    return static_cast<std::int64_t>(d);
  }
  if (v.is_string()) return parse_whole_text(v.get_ref<const std::string&>());
  return Error::invalid_input("not a whole number");
}

std::string result_reply(const json& id, const json& result) {
  auto text = zub::json::write(json{{"id", id}, {"result", result}}, kReply);
  return text.ok() ? std::move(text).value() : failure_reply(id);
}

std::string failure_reply(const json& id) {
  auto text = zub::json::write(json{{"id", id}, {"error", kFailed}}, kReply);
  if (text.ok()) return std::move(text).value();
  // If the request's id itself cannot be written, the reply falls back to id null.
  return zub::json::write(json{{"id", nullptr}, {"error", kFailed}}, kReply).value();
}

std::optional<std::string> answer(std::string_view message, const Execute& execute) {
  auto request = read_json(message);
  if (!request.ok() || !request->is_object()) return std::nullopt;
  const auto id = request->find("id");
  // A present "id": null still counts as an id, and that request runs.
  if (id == request->end()) return failure_reply(nullptr);
  Result<json> result = Error::other("the operation did not run");
  try {
    result = execute(*request);
  } catch (...) {
    // a fault inside one operation must not end the session
    result = Error::other("the operation failed unexpectedly");
  }
  if (!result.ok()) return failure_reply(*id);
  return result_reply(*id, *result);
}

}  // namespace zub::vault::relay
