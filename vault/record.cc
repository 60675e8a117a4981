/*
 * Turns the JSON a tool receives into a checked Conversation, and turns a Conversation into its
 * stored and identifying JSON. conversation_from_json and validate both collect every broken rule
 * into one Problems list, which shows at most ten. The caller gets a single invalid-input error
 * naming field paths such as messages[3].content. Lengths are counted in code points, not bytes.
 * stored_form is the shared base: conversation_id derives the id from its encoded form together
 * with the original id, and conversation_record adds id, original_id and saved_at for storage.
 */
#include "vault/record.h"

#include <fmt/format.h>

#include "util/text.h"
#include "vault/canonical.h"

namespace zub::vault {
namespace {

using nlohmann::json;

constexpr std::size_t kShownProblems = 10;

// Problems found so far, each "field: rule".
class Problems {
 public:
  // Only the first ten problems are kept as text, but count_ keeps growing, so error can say how
  // many were left out; 13 problems give ten entries and "; and 3 more".
  void add(const std::string& field, std::string_view rule) {
    if (list_.size() < kShownProblems) list_.push_back(field + ": " + std::string(rule));
    ++count_;
  }
  bool empty() const { return count_ == 0; }
  Error error() const {
    std::string text = "invalid conversation: ";
    for (std::size_t i = 0; i < list_.size(); ++i) text += (i ? "; " : "") + list_[i];
    if (count_ > list_.size()) text += fmt::format("; and {} more", count_ - list_.size());
    return Error::invalid_input(std::move(text));
  }

 private:
  std::vector<std::string> list_;
  std::size_t count_ = 0;
};

// Code points of UTF-8 (or of the generalized form read_json keeps).
std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  // Counts every byte that is not a continuation byte (10xxxxxx); "é" is two bytes in UTF-8 and
  // counts as one code point.
  for (const char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// thousands(40000) gives "40,000": a comma goes before each digit, other than the first, whose
// count of remaining digits is a multiple of three.
std::string thousands(std::size_t n) {
  std::string digits = std::to_string(n), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

void check_text(Problems& p, const std::string& field, std::string_view text, std::size_t min, std::size_t max) {
  // Invalid UTF-8 is reported and the length check is skipped, since a character count would mean
  // nothing.
  if (!is_utf8(text)) {
    p.add(field, "must be Unicode text (it holds a lone surrogate or bytes that are not UTF-8)");
    return;
  }
  const std::size_t n = code_points(text);
  if (n < min || n > max) {
    // With min 0 and max 100, a 150-character text gives "must have at most 100 characters (has
    // 150)".
    const std::string rule = min == 0 ? fmt::format("must have at most {} characters", thousands(max))
                                      : fmt::format("must have {} to {} characters", thousands(min), thousands(max));
    p.add(field, fmt::format("{} (has {})", rule, thousands(n)));
  }
}

void check_count(Problems& p, std::size_t count) {
  // Both an empty list and one over kMaxMessages give this single problem.
  if (count < 1 || count > kMaxMessages) {
    p.add("messages", fmt::format("must have 1 to {} entries (has {})", thousands(kMaxMessages), thousands(count)));
  }
}

void check_message(Problems& p, const std::string& at, const Message& m) {
  check_text(p, at + ".role", m.role, 1, kMaxRole);
  check_text(p, at + ".content", m.content, 0, kMaxContent);
  // A timestamp is checked only for UTF-8, since min 0 and max SIZE_MAX admit any length.
  if (m.timestamp) check_text(p, at + ".timestamp", *m.timestamp, 0, SIZE_MAX);
}

// A key as it may be shown in a message: escaped and short.
std::string shown_key(const std::string& key) {
  // display_text escapes the key first, and the 60-byte cut then applies to the escaped form.
  std::string k = display_text(key);
  if (k.size() > 60) k = k.substr(0, 60) + "...";
  return k;
}

// Each unknown key becomes its own problem named with the prefix, for example messages[2].extra.
void refuse_other_keys(Problems& p, const std::string& prefix, const json& object,
                       std::initializer_list<std::string_view> allowed) {
  for (const auto& [key, value] : object.items()) {
    bool known = false;
    for (const auto a : allowed) known = known || key == a;
    if (!known) p.add(prefix + shown_key(key), "is not an allowed field");
  }
}

// A required text member; nothing when missing or of another type.
std::optional<std::string> required_text(Problems& p, const json& object, const std::string& name,
                                         const std::string& field) {
  const auto it = object.find(name);
  if (it == object.end()) {
    p.add(field, "is required");
    return std::nullopt;
  }
  if (!it->is_string()) {
    p.add(field, "must be a text");
    return std::nullopt;
  }
  return it->get<std::string>();
}

// An optional text member: null or missing gives nothing.
std::optional<std::string> optional_text(Problems& p, const json& object, const std::string& name,
                                         const std::string& field) {
  const auto it = object.find(name);
  // null and a missing key both give nothing and record no problem, so the caller cannot tell them
  // apart.
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    p.add(field, "must be a text or null");
    return std::nullopt;
  }
  return it->get<std::string>();
}

json optional_json(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

}  // namespace

std::string_view coverage_text(Coverage c) {
  switch (c) {
    case Coverage::provided_messages: return "provided_messages";
    case Coverage::summary_only: return "summary_only";
    case Coverage::imported_export: return "imported_export";
  }
  // Reached only for a value outside the three enumerators.
  return "provided_messages";
}

// Matches exactly and case-sensitively against coverage_text, so the names are spelled in one
// place only.
std::optional<Coverage> coverage_from_text(std::string_view text) {
  for (const Coverage c : {Coverage::provided_messages, Coverage::summary_only, Coverage::imported_export}) {
    if (text == coverage_text(c)) return c;
  }
  return std::nullopt;
}

Result<Conversation> conversation_from_json(const json& value) {
  Problems p;
  // A non-object stops at once, because no field can be read from it.
  if (!value.is_object()) {
    p.add("conversation", "must be a JSON object");
    return p.error();
  }
  refuse_other_keys(p, "", value, {"title", "source", "source_id", "coverage", "messages", "summary"});
  Conversation c;
  if (auto t = required_text(p, value, "title", "title")) {
    check_text(p, "title", *t, 1, kMaxTitle);
    c.title = std::move(*t);
  }
  if (auto s = required_text(p, value, "source", "source")) {
    check_text(p, "source", *s, 1, kMaxSource);
    c.source = std::move(*s);
  }
  c.source_id = optional_text(p, value, "source_id", "source_id");
  if (c.source_id) check_text(p, "source_id", *c.source_id, 0, kMaxSourceId);
  c.summary = optional_text(p, value, "summary", "summary");
  if (c.summary) check_text(p, "summary", *c.summary, 0, kMaxSummary);
  // A missing coverage leaves the Conversation's default, while a non-string or an unknown name is
  // recorded as a problem.
  if (const auto it = value.find("coverage"); it != value.end()) {
    const auto cov = it->is_string() ? coverage_from_text(it->get_ref<const std::string&>()) : std::nullopt;
    if (cov) c.coverage = *cov;
    else p.add("coverage", "must be one of provided_messages, summary_only, imported_export");
  }
  const auto messages = value.find("messages");
  if (messages == value.end()) {
    p.add("messages", "is required");
  } else if (!messages->is_array()) {
    p.add("messages", "must be a list");
  } else {
    check_count(p, messages->size());
    // Over kMaxMessages, check_count reports the list and its entries are not walked, which bounds
    // the work on a huge input.
    if (messages->size() <= kMaxMessages) {
      c.messages.reserve(messages->size());
      for (std::size_t i = 0; i < messages->size(); ++i) {
        const json& m = (*messages)[i];
        const std::string at = fmt::format("messages[{}]", i);
        if (!m.is_object()) {
          p.add(at, "must be an object");
          // The bad entry is left out of c.messages, but since a problem is now recorded, the
          // error is returned and c is never used.
          continue;
        }
        refuse_other_keys(p, at + ".", m, {"role", "content", "timestamp"});
        Message msg;
        // A missing or mistyped role or content stays empty, so check_message may add a second
        // problem for the same field; for example, an absent role also fails the one-character
        // minimum.
        if (auto r = required_text(p, m, "role", at + ".role")) msg.role = std::move(*r);
        if (auto t = required_text(p, m, "content", at + ".content")) msg.content = std::move(*t);
        msg.timestamp = optional_text(p, m, "timestamp", at + ".timestamp");
        check_message(p, at, msg);
        c.messages.push_back(std::move(msg));
      }
    }
  }
  if (!p.empty()) return p.error();
  return c;
}

// Applies the same limits to a Conversation built in code rather than parsed; unknown keys and
// wrong types cannot occur here, so only text and count rules are checked.
Result<void> validate(const Conversation& c) {
  Problems p;
  check_text(p, "title", c.title, 1, kMaxTitle);
  check_text(p, "source", c.source, 1, kMaxSource);
  if (c.source_id) check_text(p, "source_id", *c.source_id, 0, kMaxSourceId);
  if (c.summary) check_text(p, "summary", *c.summary, 0, kMaxSummary);
  check_count(p, c.messages.size());
  for (std::size_t i = 0; i < c.messages.size(); ++i) check_message(p, fmt::format("messages[{}]", i), c.messages[i]);
  if (!p.empty()) return p.error();
  return ok();
}

// Absent optionals become null, so every record has the same keys and two equal conversations give
// equal objects.
json stored_form(const Conversation& c) {
  json messages = json::array();
  for (const Message& m : c.messages) {
    messages.push_back({{"content", m.content}, {"role", m.role}, {"timestamp", optional_json(m.timestamp)}});
  }
  return {{"coverage", coverage_text(c.coverage)},
          {"messages", std::move(messages)},
          {"source", c.source},
          {"source_id", optional_json(c.source_id)},
          {"summary", optional_json(c.summary)},
          {"title", c.title}};
}

// The id covers the content and original_id but not saved_at, so saving the same conversation
// again gives the same id.
Result<std::string> conversation_id(const Conversation& c, const std::optional<std::string>& original_id) {
  const json keyed{{"conversation", stored_form(c)}, {"original_id", optional_json(original_id)}};
  return identifier(ZUB_TRY(encoded(keyed)));
}

// Starts from stored_form, so the record holds the fields the id was derived from, plus id,
// original_id and saved_at.
json conversation_record(const Conversation& c, std::string_view id, const std::optional<std::string>& original_id,
                         std::string_view saved_at) {
  json record = stored_form(c);
  record["id"] = std::string(id);
  record["original_id"] = optional_json(original_id);
  record["saved_at"] = std::string(saved_at);
  return record;
}

}  // namespace zub::vault
