/*
 * Speaks the vault helper's line protocol for the connect session. Each reply is one JSON line,
 * read by read_helper_line and checked for UTF-8 before parsing; is_event matches its "event"
 * member. connect_relay starts the helper and needs the connected event first. request_new_code
 * and stop_relay each write one command line and read one reply. Where the helper wrote to
 * standard error, that text is preferred over the read's own error.
 */
#include "vaultbridge/relay.h"

#include "plans/white_space.h"
#include "util/json_reader.h"
#include "util/text.h"
#include "vaultbridge/vault_bridge.h"

namespace vaultbridge {

namespace {

using Json = nlohmann::ordered_json;

std::string text_member(const Json& v, const char* key) {
  if (!v.is_object()) return {};
  const auto it = v.find(key);
  // A non-object value, a missing member or a member that is not a string all give "".
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool is_event(const Json& v, std::string_view name) {
  if (!v.is_object()) return false;
  const auto it = v.find("event");
  return it != v.end() && it->is_string() && it->get_ref<const std::string&>() == name;
}

}  // namespace

Json RelayInfo::to_json() const {
  Json j = Json::object();
  j["connected"] = connected;
  j["url"] = url;
  j["code"] = code;
  return j;
}

std::string relay_origin(const Json* origin) {
  if (origin && origin->is_string()) {
    const auto& text = origin->get_ref<const std::string&>();
    // An origin of only white space falls back to the default. A non-blank one is returned
    // untrimmed.
    if (!plans::trim_white_space(text).empty()) return text;
  }
  return default_relay_origin();
}

zub::Result<Json> read_helper_line(HelperProcess& process) {
  const HelperProcess::Line line = ZUB_TRY(process.read_output_line());
  // A last line without a line feed is still parsed; only an end with no bytes counts as the end
  // here.
  if (line.at_end) return zub::Error::unexpected_eof("the connection ended unexpectedly");
  if (!zub::is_utf8(line.text)) return zub::Error::invalid_data("the vault helper wrote a line that is not UTF-8");
  // Trimming keeps the line feed and surrounding blanks away from the parser.
  auto v = zub::json::parse_limited_ordered(plans::trim_white_space(line.text), 127);
  if (!v.ok()) return zub::Error::invalid_data("the vault helper returned something unexpected");
  return std::move(v).value();
}

zub::Result<Relay> connect_relay(const std::string& origin) {
  HelperProcess process = ZUB_TRY(spawn_vault({"--origin", origin, "connect"}));
  auto first = read_helper_line(process);
  if (first.ok() && is_event(*first, "connected")) {
    // url and code are empty when the connected line lacks them as strings.
    Relay relay{std::move(process), text_member(*first, "url"), text_member(*first, "code")};
    return relay;
  }
  // closed first, so a helper that kept running after an odd first line ends
  process.close_input();
  process.wait();
  std::string err = process.error_tail();
  // Standard error that is not UTF-8 is dropped, so it never becomes a message.
  if (!zub::is_utf8(err)) err.clear();
  if (!plans::trim_white_space(err).empty()) return zub::Error::other(helper_error_text(err));
  // With nothing on standard error, the read's own error is returned. A well-formed first line
  // that is not the connected event fails with empty text.
  if (!first.ok()) return std::move(first).take_error();
  return zub::Error::other("");
}

zub::Result<std::string> request_new_code(Relay& relay) {
  // A failed write, such as to a dead helper, returns before anything is read.
  ZUB_TRY(relay.process.write_input("new-code\n"));
  const Json line = ZUB_TRY(read_helper_line(relay.process));
  if (is_event(line, "code")) {
    relay.code = text_member(line, "code");
    return relay.code;
  }
  std::string message = text_member(line, "message");
  // text_member answers "" both for a missing message and for an empty one. This check keeps an
  // empty string message, and uses the fallback text only when no string message is there.
  const bool has_message = line.is_object() && line.contains("message") && line["message"].is_string();
  if (!has_message) message = "could not make a new code";
  return zub::Error::other(helper_error_text(message));
}

bool stop_relay(Relay relay) {
  (void)relay.process.write_input("stop\n");
  const auto line = read_helper_line(relay.process);
  bool revoked = false;
  if (line.ok() && is_event(*line, "stopped")) {
    const auto it = line->find("revoked");
    if (it != line->end() && it->is_boolean()) revoked = it->get<bool>();
  }
  // The process is waited for whatever the reply, and the Relay, taken by value, is destroyed on
  // return.
  relay.process.wait();
  return revoked;
}

}  // namespace vaultbridge
