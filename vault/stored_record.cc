/*
 * Reads a stored conversation record: the file is size-capped, parsed as JSON and must be an
 * object, and a missing record by id becomes a not-found error.
 */
#include "vault/stored_record.h"

#include <cerrno>

#include <fmt/format.h>

#include "vault/constants.h"
#include "vault/json_input.h"
#include "vault/layout.h"
#include "vault/tree.h"

namespace zub::vault {

// the batch cap bounds the stored form; id, original_id and saved_at add little
constexpr std::size_t kMaxRecordBytes = MAX_IMPORT + 4096;

Result<nlohmann::json> read_record_file(const std::string& path) {
  const auto bytes = ZUB_TRY(read_small_file(path, kMaxRecordBytes));
  auto value = read_json(bytes);
  if (!value.ok()) {
    Error e = value.error();
    // A parse failure carries the file's path as context.
    e.context(fmt::format("reading {}", path));
    return e;
  }
  if (!value->is_object()) return Error::invalid_data(fmt::format("{} is not a conversation record", path));
  return value;
}

Result<nlohmann::json> read_record(const std::string& root, const std::string& id) {
  const std::string path = root + "/" + conversation_path(id);
  auto record = read_record_file(path);
  // Only a missing file becomes not found; read, size and parse failures pass through unchanged.
  if (!record.ok() && record.error().os_code() == ENOENT) return Error::not_found(std::string(kConversationNotFound));
  return record;
}

}  // namespace zub::vault
