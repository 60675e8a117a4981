/*
 * Turns the bytes of an import file into conversations. parse_import checks the size from stat,
 * reads the file and hands its last path component and bytes to parse_import_bytes, which takes
 * the text path for .md or .txt and the JSON path otherwise. The JSON path runs the checking
 * reader, parses again with key order kept, and sends each item either to conversation_from_json
 * or, when it has a mapping, to chat_conversation, which walks parent links from current_node. Any
 * failure ends the whole import with one error.
 */
#include "vault/import.h"

#include <fcntl.h>

#include <charconv>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "util/text.h"
#include "util/json_writer.h"
#include "util/platform.h"
#include "vault/constants.h"
#include "vault/json_input.h"

namespace zub::vault {
namespace {

using ojson = nlohmann::ordered_json;

std::string_view without_bom(std::string_view bytes) {
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  return bytes;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// JSON text in the file's key order, ", " and ": ", non-ASCII raw. The values
// passed the reader's nesting limit, so the writer's recursion stays shallow.
Result<std::string> json_text(const ojson& value) { return json::write(value, json::kSpaced); }

const ojson* member(const ojson& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

Result<std::string> message_text(const ojson& message) {
  static const ojson kEmpty = ojson::object();
  const ojson* content = member(message, "content");
  // A missing or null content is treated as an empty object, so such a message's text is "{}".
  if (content == nullptr || content->is_null()) content = &kEmpty;
  const ojson* parts = member(*content, "parts");
  // Without a parts array the whole content becomes the text, written as JSON.
  if (parts == nullptr || !parts->is_array()) return json_text(*content);
  std::string text;
  bool first = true;
  for (const auto& part : *parts) {
    // Parts are joined by newlines, and a part that is not a string is written as JSON: ["Look",
    // {...}] gives "Look\n{...}".
    if (!first) text += '\n';
    first = false;
    if (part.is_string()) {
      text += part.get_ref<const std::string&>();
    } else {
      text += ZUB_TRY(json_text(part));
    }
  }
  return text;
}

Result<std::optional<std::string>> timestamp_of(const ojson& message) {
  const ojson* t = member(message, "create_time");
  if (t == nullptr || t->is_null()) return std::optional<std::string>();
  // Integers keep their digits from dump, floats go through number_text so 1700000000.0 stays
  // "1700000000.0", strings are kept as they are and any other value becomes JSON text.
  if (t->is_number_integer()) return std::optional<std::string>(t->dump());
  if (t->is_number_float()) return std::optional<std::string>(number_text(t->get<double>()));
  if (t->is_string()) return std::optional<std::string>(t->get<std::string>());
  return std::optional<std::string>(ZUB_TRY(json_text(*t)));
}

std::string role_of(const ojson& message) {
  const ojson* author = member(message, "author");
  const ojson* role = author ? member(*author, "role") : nullptr;
  return role && role->is_string() ? role->get<std::string>() : std::string("unknown");
}

// The branch that ends at current_node, oldest first; nothing when it holds
// no message.
Result<std::optional<Conversation>> chat_conversation(const ojson& item) {
  const ojson* current = member(item, "current_node");
  if (current == nullptr || current->is_null()) return Error::invalid_input(std::string(kMissingCurrentNode));
  const ojson& mapping = item["mapping"];
  if (!mapping.is_object()) return Error::invalid_input(std::string(kBrokenChain));
  // ordered objects look keys up one by one: index them once
  std::unordered_map<std::string_view, const ojson*> nodes;
  nodes.reserve(mapping.size());
  for (const auto& [key, node] : mapping.items()) nodes.emplace(key, &node);

  std::vector<Message> newest_first;
  std::unordered_set<std::string_view> visited;
  const ojson* at = current;
  while (at != nullptr && !at->is_null()) {
    if (!at->is_string()) return Error::invalid_input(std::string(kBrokenChain));
    const std::string_view id = at->get_ref<const std::string&>();
    const auto found = nodes.find(id);
    // A second visit to an id means the parent links form a cycle, and a missing id means a link
    // names no node; both refuse the export.
    if (found == nodes.end() || !visited.insert(id).second) return Error::invalid_input(std::string(kBrokenChain));
    const ojson& node = *found->second;
    const ojson* message = member(node, "message");
    // Nodes with no message, a non-object one or an empty one add nothing, but their parent is
    // still followed.
    if (message != nullptr && message->is_object() && !message->empty()) {
      newest_first.push_back({role_of(*message), ZUB_TRY(message_text(*message)), ZUB_TRY(timestamp_of(*message))});
    }
    at = member(node, "parent");
  }
  // A branch without messages yields nothing rather than an error; json_import then skips it.
  if (newest_first.empty()) return std::optional<Conversation>();

  Conversation c;
  const ojson* title = member(item, "title");
  c.title = title && title->is_string() && !title->get_ref<const std::string&>().empty() ? title->get<std::string>()
                                                                                          : std::string("Untitled");
  c.source = "chatgpt";
  const ojson* id = member(item, "id");
  if (id && id->is_string() && !id->get_ref<const std::string&>().empty()) {
    c.source_id = id->get<std::string>();
  } else if (const ojson* cid = member(item, "conversation_id"); cid && cid->is_string()) {
    c.source_id = cid->get<std::string>();
  }
  c.coverage = Coverage::imported_export;
  c.messages.assign(std::make_move_iterator(newest_first.rbegin()), std::make_move_iterator(newest_first.rend()));
  ZUB_TRY(validate(c));
  return std::optional<Conversation>(std::move(c));
}

Result<std::vector<Conversation>> json_import(std::string_view text) {
  // the checking reader first: standard JSON, nesting capped, clear errors
  ZUB_TRY(read_json(text));
  ojson root;
  try {
    root = ojson::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return Error::invalid_data(fmt::format("the import is not valid JSON: {}", e.what()));
  }
  // A single object at the top is treated as a one-item list.
  if (!root.is_array()) root = ojson::array({std::move(root)});
  std::vector<Conversation> out;
  for (const auto& item : root) {
    if (!item.is_object()) return Error::invalid_input("Every item of the import must be an object.");
    if (!item.contains("mapping")) {
      // Items without a mapping are read in the vault's own shape, after conversion to an
      // unordered json for conversation_from_json.
      out.push_back(ZUB_TRY(conversation_from_json(nlohmann::json(item))));
      continue;
    }
    auto c = ZUB_TRY(chat_conversation(item));
    if (c) out.push_back(std::move(*c));
  }
  return out;
}

}  // namespace

std::string number_text(double value) {
  char buf[64];
  if (!std::isfinite(value)) return "null";
  const double magnitude = std::fabs(value);
  // Zero is kept out of exponent form, so it prints as "0.0"; 1e16 and 1.5e-5 fall on the exponent
  // side.
  const bool exponent = magnitude != 0 && (magnitude >= 1e16 || magnitude < 1e-4);
  auto r = std::to_chars(buf, buf + sizeof buf, value,
                         exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string out(buf, r.ptr);
  // Fixed form of a whole value has no point, so ".0" is added: 1700000000.0 becomes
  // "1700000000.0".
  if (!exponent && out.find('.') == std::string::npos) out += ".0";
  return out;
}

Result<std::vector<Conversation>> parse_import_bytes(std::string_view name, std::string_view bytes) {
  const std::size_t dot = name.rfind('.');
  // The extension includes its dot and comes from the last dot only, so notes.tar.txt gives ".txt"
  // and title notes.tar; a name without a dot has no extension and is read as JSON.
  const std::string ext = dot == std::string_view::npos ? std::string() : lower_ascii(name.substr(dot));
  std::vector<Conversation> out;
  if (ext == ".md" || ext == ".txt") {
    const std::string_view text = without_bom(bytes);
    if (!is_utf8(text)) return Error::invalid_data("The import is not valid UTF-8 text.");
    Conversation c;
    c.title = std::string(name.substr(0, dot));
    c.source = "text-import";
    c.coverage = Coverage::imported_export;
    c.messages.push_back({"document", std::string(text), std::nullopt});
    ZUB_TRY(validate(c));
    out.push_back(std::move(c));
  } else {
    out = ZUB_TRY(json_import(without_bom(bytes)));
  }
  // Both paths can end with no conversation, such as an empty JSON array or only message-less
  // branches; that is refused here.
  if (out.empty()) return Error::invalid_input(std::string(kNothingImported));
  return out;
}

Result<Import> parse_import(const std::string& path) {
  auto file = ZUB_TRY(platform::File::open(path, O_RDONLY | O_CLOEXEC));
  const auto st = ZUB_TRY(file.stat());
  if (static_cast<std::uint64_t>(st.st_size) > MAX_IMPORT) return Error::invalid_input(std::string(kImportTooLarge));
  // one byte more than allowed, to notice a file that grew since the check
  std::string bytes(static_cast<std::size_t>(st.st_size) + 1, '\0');
  const std::size_t n = ZUB_TRY(file.read_full({reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()}));
  if (n > MAX_IMPORT) return Error::invalid_input(std::string(kImportTooLarge));
  // A count above the stat size can only come from the extra byte, which means the file grew after
  // stat.
  if (n > static_cast<std::size_t>(st.st_size)) return Error::invalid_input("The import file changed while it was read.");
  bytes.resize(n);
  const std::size_t slash = path.rfind('/');
  // Only the last path component is passed on, so a dot in a directory name cannot decide the
  // extension.
  const std::string_view name = slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
  Import result;
  result.conversations = ZUB_TRY(parse_import_bytes(name, bytes));
  result.bytes = std::move(bytes);
  return result;
}

}  // namespace zub::vault
