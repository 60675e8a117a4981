// The page commands that are `zub-vault` runs, and the relay session's.
// Each blocks its thread (the blocking pool).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "commands/runtime.h"
#include "util/error.h"
#include "vaultbridge/relay_state.h"

namespace commands {

struct VaultCommands {
  vaultbridge::RelayState& relay;

  // `status`, with "repo" (the vault folder) and "origin" (the default relay
  // origin) set on the helper's object.
  zub::Result<Value> status() const;
  // "The two passwords do not match." unless equal byte for byte; then
  // `create` with both as lines.
  zub::Result<Value> create(std::string_view password, std::string_view confirm) const;
  zub::Result<Value> unlock(std::string_view password) const;
  // Stops a live relay session (its process has ended), then `lock`.
  zub::Result<Value> lock() const;
  // An absolute path only ("Choose a file to import."): the path is an
  // argument of the helper and must never read as one of its options.
  zub::Result<Value> import_file(const std::string& path) const;
  // A command without arguments or secrets, its object unchanged.
  zub::Result<Value> simple(const std::string& word) const;
  // `files`, then the answered folder (absolute, and a folder once created)
  // is created and shown with xdg-open, not waited for; its end is reaped on
  // the pool. "The files folder is unknown." for any other answer.
  zub::Result<Value> files_open(TaskRuntime& runtime) const;

  zub::Result<Value> health(const std::optional<std::string>& origin) const;
  zub::Result<Value> start(const std::optional<std::string>& origin) const;
  zub::Result<Value> code() const;
  zub::Result<Value> stop() const;
};

}  // namespace commands
