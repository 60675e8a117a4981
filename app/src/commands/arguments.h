// Decoding a page call's arguments: each key read by its type, in the order a
// command lists them; the first failure rejects the call with
// "invalid args `KEY` for command `CMD`: REASON".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "commands/runtime.h"
#include "plans/records.h"
#include "util/error.h"
#include "util/keychain/keychain.h"

namespace commands {

class Arguments {
 public:
  Arguments(std::string_view command, const Value& args) : command_(command), args_(args) {}

  zub::Result<std::string> text(std::string_view key) const;
  // A text that is a secret: never copied outside a zeroed buffer.
  zub::Result<zub::keychain::Secret> secret(std::string_view key) const;
  zub::Result<bool> boolean(std::string_view key) const;
  // A text, or nothing when the key is missing or null.
  zub::Result<std::optional<std::string>> optional_text(std::string_view key) const;
  zub::Result<plans::Plan> plan(std::string_view key) const;
  zub::Result<plans::NewPlan> new_plan(std::string_view key) const;

 private:
  // The value of `key`, or the missing-key failure.
  zub::Result<const Value*> find(std::string_view key) const;
  zub::Error invalid(std::string_view key, std::string_view reason) const;

  std::string command_;
  const Value& args_;
};

}  // namespace commands
