/*
 * Creates a repository at the given location under a new password, then prints its one-time
 * recovery key, either as one JSON line or as a text notice. Every failure, including quoting the
 * location, returns through ZUB_TRY before anything is written, so output appears only on success.
 */
#include <fmt/format.h>

#include "backup/commands.h"
#include "backup/json_stdout.h"
#include "backup/output.h"
#include "backup/repo/repo.h"
#include "backup/storage/location.h"
#include "util/json_writer.h"

namespace backup {

zub::Result<int> init_command(const Invocation& inv) {
  const std::string& location = inv.args[0];
  const auto password = ZUB_TRY(new_password(inv.lines, inv.subcommand));
  auto storage = ZUB_TRY(storage::open_storage(location));
  auto created = ZUB_TRY(repo::Repo::init_on(std::move(storage), password.bytes(), crypto::KdfParams{65536, 3, 1}));
  // key_text only views key's bytes, so key must stay alive until write_out has been called.
  const crypto::SecretBytes key = created.recovery_key.display();
  const std::string_view key_text(reinterpret_cast<const char*>(key.data()), key.size());
  // built in a zeroing buffer: the recovery key is the secret
  crypto::SecretBytes text;
  const auto append = [&text](std::string_view s) { text.insert(text.end(), s.begin(), s.end()); };
  if (inv.options.json) {
    // keys in sorted order; the key's alphabet needs no escaping
    const std::string repository = ZUB_TRY(zub::json::quote(location, zub::json::Escaping::minimal, zub::json::BadUtf8::replace));
    append(R"({"kind":"backup-init","recovery_key":")");
    append(key_text);
    append(R"(","repository":)");
    append(repository);
    append("}\n");
  } else {
    append(fmt::format("created backup repository {}\n", location));
    append("\nRecovery key (shown only now; store it somewhere safe and offline):\n\n    ");
    append(key_text);
    append("\n\nIf you lose both your password and this key, the backups cannot be decrypted by anyone.\n");
  }
  // The whole message goes out in one call, built from the same buffer the key was appended to.
  write_out(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
  return 0;
}

}  // namespace backup
