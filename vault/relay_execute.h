// The relay's methods: exactly "save", "search", "retrieve", "file_begin",
// "file_chunk", "file_end" and "file_get"; anything else fails. Arguments are
// checked here before anything touches the vault; no relay text reaches a
// path except a validated 64-hex file id (inside the file store).
//
// The FileStore is made at the first file method and made anew when the
// vault served changes; its open uploads survive reconnects of the channel.
// One caller at a time (the channel's worker).
#pragma once

#include <memory>

#include <nlohmann/json.hpp>

#include "util/error.h"
#include "vault/files.h"
#include "vault/vault.h"

namespace zub::vault::relay {

class RequestExecutor {
 public:
  // Serves `vault`, which must outlive the executor (or the next set_vault).
  explicit RequestExecutor(const Vault& vault, files::Options file_options = {});

  // Serve another vault from the next request on.
  void set_vault(const Vault& vault) { vault_ = &vault; }

  // One request object ({"id", "method", "args"}); "args" absent counts as {}.
  Result<nlohmann::json> execute(const nlohmann::json& request);

  // Drops every open upload and its staging folder (stop, exit).
  void discard_uploads();

 private:
  files::FileStore& file_store();

  const Vault* vault_;
  files::Options file_options_;
  std::unique_ptr<files::FileStore> store_;
};

}  // namespace zub::vault::relay
