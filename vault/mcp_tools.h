// The MCP tools of the vault: their names, titles, annotations, descriptions,
// input schemas and argument checks, and the handlers that turn a call into
// one conversation operation.
//
// Tool answers and stored content are untrusted material: the descriptions and
// the server's instructions say so, and no argument or result ever reaches a
// shell, a path or a prompt here.
//
// The table is data: a later file-capable store registers its tools by adding
// entries (each may carry `_meta`), without new machinery. Handlers may run on
// any thread; they only read the table.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.h"
#include "vault/record.h"

namespace zub::vault::mcp {

inline constexpr std::string_view kImportedExportRefused = "Use the local import command for source exports.";

// The conversation operations the tools drive; results are the operations'
// JSON objects, passed on unchanged. Implementations must be safe to call
// from several threads at once (the vault lock settles who runs).
class ConversationStore {
 public:
  virtual ~ConversationStore() = default;
  virtual Result<nlohmann::ordered_json> save(const Conversation& conversation) = 0;
  virtual Result<nlohmann::ordered_json> search(const std::string& query, std::int64_t limit, std::int64_t offset) = 0;
  virtual Result<nlohmann::ordered_json> retrieve(const std::string& conversation_id, std::int64_t offset,
                                          std::int64_t limit, std::int64_t char_offset) = 0;
};

struct Tool {
  std::string name;
  std::string title;
  std::string description;
  nlohmann::json input_schema;
  nlohmann::json annotations;
  std::optional<nlohmann::json> meta;  // `_meta` of the listing, when given
  // Checks the arguments and runs the operation. Argument failures have kind
  // invalid input and name the argument.
  std::function<Result<nlohmann::ordered_json>(const nlohmann::json& arguments)> call;
};

// The two annotation sets.
nlohmann::json read_annotations();
nlohmann::json write_annotations();

// save_conversation, search_conversations and retrieve_conversation over
// `store`, which must outlive the tools.
std::vector<Tool> conversation_tools(ConversationStore& store);

// The entry of tools/list for one tool.
nlohmann::ordered_json tool_listing(const Tool& tool);

// The text every client is given when it connects.
std::string_view instructions();

}  // namespace zub::vault::mcp
