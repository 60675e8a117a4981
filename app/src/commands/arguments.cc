/*
 * Reads typed values out of a page call's JSON arguments. Each reader finds the key first. A value
 * already of the wanted JSON kind is taken directly; otherwise it is written back to compact text
 * and given to the plans reader, whose message becomes the reason in the command's invalid-input
 * error.
 */
#include "commands/arguments.h"

#include <fmt/format.h>

#include "plans/json_reader.h"
#include "plans/records_json.h"
#include "util/json_writer.h"

namespace commands {

namespace {

// The value as text again, for the store's reader and its exact reasons.
std::string text_of(const Value& v) {
  auto t = zub::json::write(v, zub::json::kCompact);
  return t.ok() ? t.value() : std::string("null");
}

}  // namespace

zub::Error Arguments::invalid(std::string_view key, std::string_view reason) const {
  return zub::Error::invalid_input(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason));
}

// Arguments that are not an object count as having no keys, so every required read reports the key
// as missing.
zub::Result<const Value*> Arguments::find(std::string_view key) const {
  if (args_.is_object()) {
    const auto it = args_.find(std::string(key));
    if (it != args_.end()) return &*it;
  }
  return invalid(key, fmt::format("command {} missing required key {}", command_, key));
}

zub::Result<std::string> Arguments::text(std::string_view key) const {
  const Value* v = ZUB_TRY(find(key));
  if (v->is_string()) return v->get<std::string>();
  const std::string t = text_of(*v);
  plans::json::Reader r(t);
  auto s = r.read_string();
  // Reached only for values that are not JSON strings, so the reason comes from the reader's view
  // of the value.
  if (!s.ok()) return invalid(key, s.error().message);
  return std::move(s).value();
}

zub::Result<zub::keychain::Secret> Arguments::secret(std::string_view key) const {
  const Value* v = ZUB_TRY(find(key));
  if (v->is_string()) return zub::keychain::Secret(v->get_ref<const std::string&>());
  // not a text: the reason quotes the value's kind only, never a string
  ZUB_TRY(text(key));
  return zub::keychain::Secret();
}

zub::Result<bool> Arguments::boolean(std::string_view key) const {
  const Value* v = ZUB_TRY(find(key));
  if (v->is_boolean()) return v->get<bool>();
  const std::string t = text_of(*v);
  plans::json::Reader r(t);
  auto b = r.read_bool();
  if (!b.ok()) return invalid(key, b.error().message);
  return *b;
}

zub::Result<std::optional<std::string>> Arguments::optional_text(std::string_view key) const {
  if (!args_.is_object()) return std::optional<std::string>();
  const auto it = args_.find(std::string(key));
  // A present null reads as absent, the same as a missing key; any other value must pass text().
  if (it == args_.end() || it->is_null()) return std::optional<std::string>();
  return std::optional<std::string>(ZUB_TRY(text(key)));
}

zub::Result<plans::Plan> Arguments::plan(std::string_view key) const {
  const Value* v = ZUB_TRY(find(key));
  // The plan parser works on JSON text, so the value is serialized back before parsing.
  auto p = plans::parse_plan_argument(text_of(*v));
  if (!p.ok()) return invalid(key, p.error().message());
  return std::move(p).value();
}

zub::Result<plans::NewPlan> Arguments::new_plan(std::string_view key) const {
  const Value* v = ZUB_TRY(find(key));
  auto p = plans::parse_new_plan(text_of(*v));
  if (!p.ok()) return invalid(key, p.error().message());
  return std::move(p).value();
}

}  // namespace commands
