/*
 * Writes conversations into the vault as new files inside one workspace. The total encoded size is
 * checked before anything is written. When import bytes are given, they are stored once under
 * their identifier, which also becomes each record's original id. Conversations whose id already
 * exists, or that repeat an id within the same call, are reported as already saved rather than
 * rewritten. Only when something new was written does the engine run to record a snapshot.
 */
#include "vault/save.h"

#include <cerrno>
#include <set>

#include "util/platform.h"
#include "vault/canonical.h"
#include "vault/constants.h"
#include "vault/layout.h"
#include "vault/saved_at.h"
#include "vault/tree.h"
#include "vault/workspace.h"

namespace zub::vault {
namespace {

// lstat does not follow a final symbolic link. ENOENT means absent, and any other failure is
// passed up instead of being read as absent.
Result<bool> exists(const std::string& path) {
  auto st = platform::current().lstat(path);
  if (st.ok()) return true;
  if (st.error().os_code() == ENOENT) return false;
  return st.error();
}

}  // namespace

Result<nlohmann::ordered_json> save_many(const Vault& vault, const std::vector<Conversation>& conversations,
                                         std::optional<std::string_view> import_bytes) {
  if (conversations.empty()) return Error::invalid_input(std::string(kNothingToSave));
  std::size_t total = 0;
  for (const auto& c : conversations) {
    // Stops at the first conversation that pushes the running total past MAX_IMPORT, before the
    // workspace is opened.
    total += ZUB_TRY(encoded(stored_form(c))).size();
    if (total > MAX_IMPORT) return Error::invalid_input(std::string(kNormalizedTooLarge));
  }
  std::optional<std::string> original_id;
  if (import_bytes) original_id = identifier(*import_bytes);

  auto ws = ZUB_TRY(workspace(vault));
  bool changed = false;
  if (original_id) {
    const std::string path = ws.path() + "/" + original_path(*original_id);
    if (!ZUB_TRY(exists(path))) {
      ZUB_TRY(write_new_file(path, *import_bytes));
      changed = true;
    }
  }
  auto notes = nlohmann::ordered_json::array();
  // Catches two conversations in one call that map to the same id: the first is written, and the
  // second reports already_saved true.
  std::set<std::string> written;
  for (const auto& c : conversations) {
    const std::string id = ZUB_TRY(conversation_id(c, original_id));
    const std::string path = ws.path() + "/" + conversation_path(id);
    bool already = written.count(id) > 0 || ZUB_TRY(exists(path));
    if (!already) {
      const auto bytes = ZUB_TRY(encoded(conversation_record(c, id, original_id, saved_at_now())));
      ZUB_TRY(write_new_file(path, bytes));
      written.insert(id);
      changed = true;
    }
    notes.push_back({{"id", id}, {"already_saved", already}, {"coverage", coverage_text(c.coverage)}});
  }
  nlohmann::ordered_json snapshot = nullptr;
  // With nothing new written, the engine is not run and "snapshot" stays null. It also stays null
  // when the engine's answer has no "snapshot" key.
  if (changed) {
    const auto out = ZUB_TRY(vault.engine({"run", vault.repo(), ws.path(), "--read-all"}, true));
    if (out.is_object() && out.contains("snapshot")) snapshot = out["snapshot"];
  }
  nlohmann::ordered_json result = {{"conversations", std::move(notes)}, {"snapshot", std::move(snapshot)},
                                   {"encrypted", true}};
  // The workspace is closed only after the result is built, and a failing close fails the whole
  // save.
  ZUB_TRY(ws.close());
  return result;
}

Result<nlohmann::ordered_json> save(const Vault& vault, const Conversation& conversation) {
  return save_many(vault, {conversation});
}

}  // namespace zub::vault
