/*
 * Picks the new password and the current secret of a backup command, either from the lines given
 * with --password-stdin or from the environment and the terminal prompt. When SecretLines holds a
 * value, only its lines are used and nothing is prompted; when it is empty, prompt::secret is
 * handed the variable name along with the prompt text. new_password checks that the two typed
 * passwords agree before it checks the length, so a mismatch is the error the user sees first.
 */
#include "backup/secrets.h"

#include <algorithm>

#include "backup/prompt/prompt.h"
#include "util/platform.h"
#include "util/text.h"

namespace backup {

namespace {

// Compared with SecretText::size(), so the minimum counts bytes.
constexpr std::size_t MIN_PASSWORD_BYTES = 8;

}  // namespace

zub::Result<prompt::SecretText> new_password(const SecretLines& lines, std::string_view subcommand) {
  prompt::SecretText password;
  if (lines) {
    const std::size_t wanted = subcommand == "init" ? 0 : 1;
    if (lines->size() <= wanted)
      return zub::Error::invalid_input("--password-stdin: the new password is missing from standard input");
    password = (*lines)[wanted];
  } else {
    auto env = zub::platform::current().getenv("ZUB_NEW_PASSWORD");
    const bool from_env = env && zub::is_utf8(*env);
    // Overwrites this copy of the variable, since only the UTF-8 check needed it; prompt::secret
    // is handed the name and looks it up again.
    if (env) std::fill(env->begin(), env->end(), '\0');
    password = ZUB_TRY(prompt::secret("New repository password: ", "ZUB_NEW_PASSWORD"));
    // A password taken from a valid UTF-8 ZUB_NEW_PASSWORD skips the repeat prompt; one typed at
    // the prompt must be entered twice.
    if (!from_env) {
      const auto again = ZUB_TRY(prompt::secret("Repeat the password: ", "ZUB_NEW_PASSWORD"));
      if (!(again == password)) return zub::Error::invalid_input("the passwords do not match");
    }
  }
  if (password.size() < MIN_PASSWORD_BYTES)
    return zub::Error::invalid_input("use a password of at least 8 characters");
  return password;
}

zub::Result<prompt::SecretText> current_secret(const SecretLines& lines, std::string_view prompt_text,
                                               std::string_view variable) {
  if (lines) {
    if (lines->empty()) return zub::Error::invalid_input("--password-stdin: nothing was written to standard input");
    // Any later lines are ignored here.
    return (*lines)[0];
  }
  return prompt::secret(prompt_text, variable);
}

}  // namespace backup
