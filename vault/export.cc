/*
 * Turns a stored conversation record into exported bytes and writes them to a new plaintext file.
 * export_json and export_markdown render a record, and export_conversation ties the steps
 * together: it validates the id, opens a workspace on the vault, reads the record, and picks the
 * bytes by format. It then creates the destination exclusively, unlinks it again if writing or
 * closing fails, and returns the resolved path and byte count. The workspace is closed last, after
 * the file is written and its path resolved.
 */
#include "vault/export.h"

#include <fcntl.h>

#include "util/json_writer.h"
#include "util/platform.h"
#include "vault/constants.h"
#include "vault/layout.h"
#include "vault/retrieve.h"
#include "vault/stored_record.h"
#include "vault/tree.h"
#include "vault/workspace.h"

namespace zub::vault {
namespace {

// Yields the string under `key`, or an empty string when the key is missing or holds a non-string
// such as null. The Markdown therefore renders absent fields as empty text instead of failing.
std::string text_of(const nlohmann::json& v, const char* key) {
  const auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Result<std::string> export_json(const nlohmann::json& record) { return json::write(record, json::kPretty); }

// Every block ends with a blank line, so the final pop_back leaves exactly one line feed. Example:
// title "T" with no summary and no messages gives "# T\n\nSource: \nCoverage: \n" once the last
// "\n" is dropped. Non-object messages are skipped.
std::string export_markdown(const nlohmann::json& record) {
  std::string out = "# " + text_of(record, "title") + "\n\n";
  out += "Source: " + text_of(record, "source") + "\n";
  out += "Coverage: " + text_of(record, "coverage") + "\n\n";
  const std::string summary = text_of(record, "summary");
  if (!summary.empty()) out += "## Summary (derived)\n" + summary + "\n\n";
  if (const auto m = record.find("messages"); m != record.end() && m->is_array()) {
    for (const auto& msg : *m) {
      if (!msg.is_object()) continue;
      out += "## " + text_of(msg, "role") + "\n" + text_of(msg, "content") + "\n\n";
    }
  }
  out.pop_back();  // the lines end with an empty one: one line feed at the end
  return out;
}

Result<nlohmann::ordered_json> export_conversation(const Vault& vault, std::string_view id,
                                                   const std::string& destination, std::string_view format) {
  // The id is checked before any workspace is opened, so a malformed id such as "../etc" fails
  // with kInvalidId without touching the vault.
  ZUB_TRY(validate_id(id));
  auto ws = ZUB_TRY(workspace(vault));
  const auto record = ZUB_TRY(read_record(ws.path(), std::string(id)));
  std::string data;
  // Only "original" and "json" are matched; any other format string, "markdown" included, falls
  // through to the Markdown text.
  if (format == "original") {
    const auto o = record.find("original_id");
    if (o == record.end() || !o->is_string()) return Error::invalid_input(std::string(kNoOriginal));
    const std::string original = o->get<std::string>();
    ZUB_TRY(validate_id(original));  // a name inside originals/, never a path
    // The imported source is read from the workspace with the MAX_IMPORT size cap.
    data = ZUB_TRY(read_small_file(ws.path() + "/" + original_path(original), MAX_IMPORT));
  } else if (format == "json") {
    data = ZUB_TRY(export_json(record));
  } else {
    data = export_markdown(record);
  }
  // O_EXCL also refuses a symbolic link in place; 0666 leaves the mode to the umask
  auto file = ZUB_TRY(platform::File::open(destination, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  auto written = file.write_all({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
  // Close runs only after a complete write, and a failed close also leads to the unlink below.
  if (written.ok()) written = file.close();
  if (!written.ok()) {
    // the name is ours (made exclusively above): leave no partial plaintext behind
    (void)platform::current().unlink(destination);
    return written.error();
  }
  // The path is resolved after the file exists, so links in the destination's folders are followed
  // to the real location.
  const std::string path = ZUB_TRY(platform::current().realpath(destination));
  nlohmann::ordered_json result = {{"path", path}, {"bytes", data.size()}, {"plaintext", true}};
  ZUB_TRY(ws.close());
  return result;
}

}  // namespace zub::vault
