// The vault helper bridge: every vault action of the page is one `zub-vault`
// child process with the same three locations (the vault folder, the archiver,
// the settings file), one to three command words, secrets as lines on its
// standard input, and one JSON value read back from its standard output.
//
// Threads: every call blocks its thread (the blocking pool); calls share no
// state, so any number may run at once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.h"
#include "vaultbridge/helper_process.h"

namespace vaultbridge {

using Value = nlohmann::ordered_json;

// The public relay endpoint (a build setting shared with zub-vault).
std::string default_relay_origin();

// $ZUB_VAULT_BIN unchanged when set (even empty); else "zub-vault" beside the
// running program when anything exists there; else the bare name.
std::string vault_path();

// app_dir/vault-data and app_dir/vault-settings.json.
std::string vault_folder();
std::string vault_settings_path();

// The full argument list after the program: --repo, --zub, --settings with
// their values, then `words`.
std::vector<std::string> vault_args(const std::vector<std::string>& words);

// Starts the helper with `words` and its three standard streams on pipes.
// Fails with "could not start PATH: REASON".
zub::Result<HelperProcess> spawn_vault(const std::vector<std::string>& words);

// Runs one command to its end: the secrets as lines, standard input closed,
// both outputs drained. The result is the JSON value of standard output (the
// whole of it, else its last line that begins with "{" and reads as JSON);
// a failed exit is helper_error_text of standard error. A secret with a CR or
// LF is refused before anything starts ("The password cannot contain a line
// break.").
zub::Result<Value> run_vault(const std::vector<std::string>& words, const std::vector<std::string_view>& secrets = {});

// The bytes as UTF-8 (invalid sequences replaced), trimmed, cut to their first
// 200 scalar values.
std::string output_excerpt(std::string_view bytes);

// The user's message in the helper's standard error (or in one message): the
// last "error:" line, else the last line with text, without its "error:"
// prefixes; two fixed texts for a closed or unreachable relay service.
std::string helper_error_text(std::string_view text);

// "The password cannot contain a line break." when `secret` holds CR or LF.
zub::Result<void> check_secret_line(std::string_view secret);

}  // namespace vaultbridge
