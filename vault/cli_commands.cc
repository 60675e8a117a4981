/*
 * Carries out one zub-vault command. run_main parses argv, turns Help and UsageError into exit 0
 * and 2, builds a Vault without a password and dispatches by command name. init and unlock read
 * passwords, build a second Vault holding the password and run the engine, then store the password
 * in the credential store; lock only removes that entry. The data commands print their JSON
 * result, and serve hands a VaultStore to the MCP server on standard input and output.
 */
#include "vault/cli_commands.h"

#include <unistd.h>

#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <variant>

#include "util/json_writer.h"
#include "util/platform.h"
#include "vault/cli_args.h"
#include "vault/cli_prompt.h"
#include "vault/constants.h"
#include "vault/mcp_server.h"
#include "vault/vault.h"
#include "vault/export.h"
#include "vault/import.h"
#include "vault/retrieve.h"
#include "vault/save.h"
#include "vault/search.h"

namespace zub::vault::cli {
namespace {

using nlohmann::json;
using ordered = nlohmann::ordered_json;

// Loops because a write may take only part of the text; an error or a zero-byte write drops the
// rest without notice.
void write_out(int fd, std::string_view text) {
  while (!text.empty()) {
    auto n = platform::current().write(fd, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    if (!n.ok() || *n == 0) return;
    text.remove_prefix(*n);
  }
}

int fail(const Error& e) {
  write_out(STDERR_FILENO, "Error: " + e.message() + "\n");
  return 1;
}

// Pretty-printing can fail too, and then the failure is reported with exit 1 instead of a result.
template <class J>
int print_result(const J& value) {
  auto text = zub::json::write(value, zub::json::kPretty);
  if (!text.ok()) return fail(text.error());
  write_out(STDOUT_FILENO, *text + "\n");
  return 0;
}

// An empty entry would let the vault fall back to a password saved earlier,
// so it is refused here before anything runs.
Result<keychain::Secret> ask(std::string_view prompt) {
  keychain::Secret s = ZUB_TRY(prompt_password(prompt));
  if (s.size() == 0) return Error::invalid_input(std::string(kEmptyPassword));
  return s;
}

// The entry is keyed by the SERVICE name and the repository string.
Result<keychain::Entry> password_entry(const Vault& v) { return keychain::Entry::make(std::string(SERVICE), v.repo()); }

int init(const Vault& vault) {
  // Remote repositories skip this check; for a local one, any lstat outcome other than ENOENT
  // stops init before the first prompt.
  if (!vault.is_remote()) {
    // anything at that path, a dangling link included, is not ours to overwrite
    auto st = platform::current().lstat(vault.repo());
    if (st.ok()) return fail(Error::already_exists(std::string(kRepoExists)));
    if (st.error().os_code() != ENOENT) return fail(st.error());
  }
  auto first = ask("New vault password: ");
  if (!first.ok()) return fail(first.error());
  auto second = ask("Repeat password: ");
  if (!second.ok()) return fail(second.error());
  // Both entries are compared before any engine call, so a mismatch creates nothing.
  if (first->view() != second->view()) return fail(Error::invalid_input(std::string(kPasswordsDiffer)));
  auto with_password = Vault::make(vault.repo(), vault.zub(), first->view());
  if (!with_password.ok()) return fail(with_password.error());
  std::string recovery_key;
  {
    // The vault's lock is held only for the init run; it is released at the end of this block,
    // before the key is printed and the password saved.
    auto lock = with_password->locked();
    if (!lock.ok()) return fail(lock.error());
    auto r = with_password->engine({"init", vault.repo()}, true);
    if (!r.ok()) return fail(r.error());
    if (!r->is_object() || !r->contains("recovery_key") || !r->at("recovery_key").is_string()) {
      return fail(Error::invalid_data("zub backup init gave no recovery key"));
    }
    recovery_key = r->at("recovery_key").get<std::string>();
  }
  // The recovery key is printed before the password is saved, so a failed save still leaves the
  // user with the key that kKeyNotSaved refers to.
  write_out(STDOUT_FILENO, "Recovery key \xE2\x80\x94 store this separately in your password manager:\n" + recovery_key + "\n");
  auto entry = password_entry(vault);
  if (!entry.ok() || !entry->write(first->view()).ok()) return fail(Error::other(std::string(kKeyNotSaved)));
  write_out(STDOUT_FILENO, "Vault created. Password saved in the OS credential store.\n");
  return 0;
}

int unlock(const Vault& vault) {
  auto password = ask("Existing vault password: ");
  if (!password.ok()) return fail(password.error());
  auto with_password = Vault::make(vault.repo(), vault.zub(), password->view());
  if (!with_password.ok()) return fail(with_password.error());
  // Listing the repository with the typed password tests it before it is stored; a wrong password
  // fails here and nothing is written.
  if (auto r = with_password->engine({"list", vault.repo()}, true); !r.ok()) return fail(r.error());
  auto entry = password_entry(vault);
  if (!entry.ok()) return fail(entry.error());
  if (auto w = entry->write(password->view()); !w.ok()) return fail(w.error());
  write_out(STDOUT_FILENO, "Password saved in the OS credential store.\n");
  return 0;
}

int lock(const Vault& vault) {
  auto entry = password_entry(vault);
  if (!entry.ok()) return fail(entry.error());
  auto removed = entry->remove();
  if (!removed.ok()) return fail(removed.error());
  // remove() reports whether an entry existed; when none did, lock fails with exit 1.
  if (!*removed) return fail(Error::not_found(std::string(kNoSavedPassword)));
  write_out(STDOUT_FILENO, "Saved password removed. Already-running operations may finish.\n");
  return 0;
}

int check(const Vault& vault) {
  auto held = vault.locked();
  if (!held.ok()) return fail(held.error());
  // The lock taken above is held through the whole engine check and released when held goes out of
  // scope.
  auto r = vault.engine({"check", vault.repo(), "--read-data"});
  if (!r.ok()) return fail(r.error());
  return print_result(json{{"ok", true}});
}

// The conversation operations as the tools see them. Every call opens the
// vault afresh, so a lock or unlock done elsewhere applies from the next call.
class VaultStore : public mcp::ConversationStore {
 public:
  // Keeps only a reference, so the Vault must outlive the store; serve builds both inside
  // run_main's lifetime of the vault.
  explicit VaultStore(const Vault& vault) : vault_(vault) {}

  Result<ordered> save(const Conversation& c) override { return vault::save(vault_, c); }
  Result<ordered> search(const std::string& query, std::int64_t limit, std::int64_t offset) override {
    return vault::search(vault_, query, limit, offset);
  }
  Result<ordered> retrieve(const std::string& id, std::int64_t offset, std::int64_t limit,
                           std::int64_t char_offset) override {
    return vault::retrieve(vault_, id, offset, limit, char_offset);
  }

 private:
  const Vault& vault_;
};

int serve(const Vault& vault) {
  // a client that closes its end must not kill calls still finishing
  ::signal(SIGPIPE, SIG_IGN);
  VaultStore store(vault);
  mcp::Server server(mcp::conversation_tools(store));
  if (auto r = server.run(STDIN_FILENO, STDOUT_FILENO); !r.ok()) return fail(r.error());
  return 0;
}

}  // namespace

int run_main(const std::vector<std::string>& argv) {
  const char* zub_bin = std::getenv("ZUB_BIN");
  const Parsed parsed = parse_args(argv, zub_bin ? zub_bin : "");
  if (const auto* help = std::get_if<Help>(&parsed)) {
    write_out(STDOUT_FILENO, help->text);
    return 0;
  }
  if (const auto* usage = std::get_if<UsageError>(&parsed)) {
    write_out(STDERR_FILENO, usage->text);
    return 2;
  }
  const Args& args = std::get<Args>(parsed);
  auto vault = Vault::make(args.repo, args.zub);
  if (!vault.ok()) return fail(vault.error());
  const std::string& c = args.command;
  if (c == "serve") return serve(*vault);
  if (c == "init") return init(*vault);
  if (c == "unlock") return unlock(*vault);
  if (c == "lock") return lock(*vault);
  if (c == "check") return check(*vault);
  // Starts as an error so the variable can be declared before the branches; parse_args accepts
  // only known commands, so one of the branches always replaces it.
  Result<ordered> r = Error::other("unknown command");
  if (c == "import") {
    auto parsed = parse_import(args.file);
    if (!parsed.ok()) return fail(parsed.error());
    // The imported conversations are saved together with the raw file bytes from parse_import.
    r = save_many(*vault, parsed->conversations, parsed->bytes);
  } else if (c == "search") {
    // The terminal search shows at most 10 results from offset 0.
    r = search(*vault, args.query, 10, 0);
  } else if (c == "get") {
    // get shows up to 20 items from offset 0 and character offset 0.
    r = retrieve(*vault, args.id, 0, 20, 0);
  } else if (c == "export") {
    r = export_conversation(*vault, args.id, args.destination, args.format);
  }
  if (!r.ok()) return fail(r.error());
  return print_result(*r);
}

}  // namespace zub::vault::cli
