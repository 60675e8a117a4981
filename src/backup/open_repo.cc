/*
 * Turns a repository location and one secret into an open repository, unlocking it with a recovery
 * key when `recovery` is set and with a password otherwise.
 */
#include "backup/open_repo.h"

#include "backup/storage/location.h"

namespace backup {

zub::Result<crypto::RecoveryKey> parse_recovery_key(const prompt::SecretText& text) {
  auto key = crypto::RecoveryKey::parse(text.view());
  // A parse failure becomes invalid input carrying the parser's own message.
  if (!key.ok()) return zub::Error::invalid_input(key.error().message());
  return std::move(key).value();
}

zub::Result<repo::Repo> open_repo(bool recovery, const SecretLines& lines, const std::string& location) {
  auto storage = ZUB_TRY(storage::open_storage(location));
  // Only one secret is asked for: the recovery-key prompt and variable under `recovery`, the
  // password ones otherwise.
  const auto text = recovery ? ZUB_TRY(current_secret(lines, "Recovery key: ", "ZUB_RECOVERY_KEY"))
                             : ZUB_TRY(current_secret(lines, "Repository password: ", "ZUB_PASSWORD"));
  if (recovery) {
    const auto key = ZUB_TRY(parse_recovery_key(text));
    return repo::Repo::open_on(std::move(storage), crypto::Unlock::with_recovery(key));
  }
  return repo::Repo::open_on(std::move(storage), crypto::Unlock::with_password(text.bytes()));
}

}  // namespace backup
