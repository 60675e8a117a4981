/*
 * Searches by reading, inside one workspace, every conversation record and the optional files
 * index, building one display text per item, case-folding it and keeping the item only when every
 * term occurs. Each hit becomes a Match that holds its sort keys beside its finished result
 * object. The workspace is closed before the matches are sorted newest first and cut to the
 * requested page.
 */
#include "vault/search.h"

#include <algorithm>
#include <cerrno>

#include "util/platform.h"
#include "vault/constants.h"
#include "vault/folding.h"
#include "vault/json_input.h"
#include "vault/layout.h"
#include "vault/stored_record.h"
#include "vault/tree.h"
#include "vault/workspace.h"

namespace zub::vault {
namespace {

// saved_at and id are the sort keys; value is the result object handed out.
struct Match {
  std::string saved_at;
  std::string id;
  nlohmann::ordered_json value;
};

// Where the first term occurs (in code points of the folded text), or
// nothing when a term is missing.
std::optional<std::size_t> first_hit(const std::string& folded, const std::vector<std::string>& terms) {
  // `at` and `best` are byte offsets into the folded text; the earliest hit of any term wins.
  std::size_t best = std::string::npos;
  for (const auto& t : terms) {
    const std::size_t at = folded.find(t);
    if (at == std::string::npos) return std::nullopt;
    best = std::min(best, at);
  }
  // With no terms, best stays npos and everything matches at position 0.
  if (best == std::string::npos) return 0;
  // The byte offset becomes a code-point count in the folded text; excerpt then applies it to the
  // unfolded display text.
  return code_point_count(std::string_view(folded).substr(0, best));
}

// Folding may lengthen the text (ß -> ss), so a hit in the folded text can lie
// past the display text's end: both ends of the window are clamped to it.
std::string excerpt(std::string_view display, std::size_t hit) {
  hit = std::min(hit, code_point_count(display));
  // Hit 1000 gives the window 920..1320; hit 10 gives 0..330.
  const std::size_t begin = hit > kExcerptBefore ? hit - kExcerptBefore : 0;
  return std::string(code_point_slice(display, begin, hit + kExcerptAfter));
}

// A missing or non-string field reads as empty, so a malformed field still lets the record be
// searched.
std::string text_or_empty(const nlohmann::json& v, const char* key) {
  const auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Result<void> scan_conversations(const std::string& root, const std::vector<std::string>& terms,
                                std::vector<Match>& out) {
  const std::string dir = root + "/" + std::string(kConversationsDir);
  // Unlike the files index, a missing conversations folder is an error.
  const auto entries = ZUB_TRY(platform::current().list_dir(dir));
  for (const auto& e : entries) {
    const std::string& name = e.name;
    // Only names ending in ".json" are records; anything else in the folder is skipped.
    if (name.size() < 5 || name.compare(name.size() - 5, 5, ".json") != 0) continue;
    // One unreadable or oversized record fails the whole search.
    const auto record = ZUB_TRY(read_record_file(dir + "/" + name));
    std::string display = text_or_empty(record, "title");
    display += '\n';
    display += text_or_empty(record, "summary");
    display += '\n';
    std::size_t count = 0;
    if (const auto m = record.find("messages"); m != record.end() && m->is_array()) {
      for (const auto& msg : *m) {
        // A line feed goes before every message but the first. Count includes non-object entries,
        // which add empty text and become message_count.
        if (count++ > 0) display += '\n';
        if (msg.is_object()) display += text_or_empty(msg, "content");
      }
    }
    const auto hit = first_hit(fold_case(display), terms);
    if (!hit) continue;
    Match match{text_or_empty(record, "saved_at"), text_or_empty(record, "id"), {}};
    match.value = {{"id", match.id},
                   {"title", text_or_empty(record, "title")},
                   {"source", text_or_empty(record, "source")},
                   {"saved_at", match.saved_at},
                   {"coverage", text_or_empty(record, "coverage")},
                   {"message_count", count},
                   {"excerpt", excerpt(display, *hit)}};
    out.push_back(std::move(match));
  }
  return {};
}

Result<void> scan_files(const std::string& root, const std::vector<std::string>& terms, std::vector<Match>& out) {
  const std::string path = root + "/" + std::string(kFilesIndex);
  // The index may be up to four times the import cap.
  auto bytes = read_small_file(path, MAX_IMPORT * 4);
  if (!bytes.ok()) {
    // A missing index only means there are no saved files to match.
    if (bytes.error().os_code() == ENOENT) return {};
    return bytes.error();
  }
  const auto index = ZUB_TRY(read_json(*bytes));
  if (!index.is_object()) return Error::invalid_data("files-index.json is not an object");
  for (const auto& [key, value] : index.items()) {
    // One entry that does not parse fails the whole search.
    const FileEntry entry = ZUB_TRY(file_entry_from_json(value));
    const std::string display = entry.title + "\n" + entry.name + "\n" + entry.description + "\n" + entry.text;
    const auto hit = first_hit(fold_case(display), terms);
    if (!hit) continue;
    Match match{entry.saved_at, entry.file_id, {}};
    match.value = {{"kind", "file"},
                   {"id", entry.file_id},
                   {"file_id", entry.file_id},
                   {"title", entry.title.empty() ? entry.name : entry.title},
                   {"name", entry.name},
                   {"mime", entry.mime},
                   {"size", entry.size},
                   {"saved_at", entry.saved_at},
                   {"excerpt", excerpt(display, *hit)}};
    out.push_back(std::move(match));
  }
  return {};
}

}  // namespace

Result<nlohmann::ordered_json> search(const Vault& vault, std::string_view query, std::int64_t limit,
                                      std::int64_t offset) {
  // The bounds are checked before any workspace is opened. The query is counted in code points, so
  // 500 multibyte characters pass.
  if (code_point_count(query) > kMaxQuery || limit < 1 || limit > 50 || offset < 0) {
    return Error::invalid_input(std::string(kSearchBounds));
  }
  const auto terms = split_terms(fold_case(query));
  std::vector<Match> matches;
  {
    auto ws = ZUB_TRY(workspace(vault));
    ZUB_TRY(scan_conversations(ws.path(), terms, matches));
    ZUB_TRY(scan_files(ws.path(), terms, matches));
    // A failure to close the workspace fails the search, even after the scans succeeded.
    ZUB_TRY(ws.close());
  }
  std::sort(matches.begin(), matches.end(), [](const Match& a, const Match& b) {
    // The saved_at texts sort in time order, so the larger text is newer; equal times fall back to
    // the id, also descending.
    if (a.saved_at != b.saved_at) return a.saved_at > b.saved_at;
    return a.id > b.id;
  });
  const std::size_t total = matches.size();
  // An offset past the end gives an empty page, not an error.
  const std::size_t from = std::min<std::size_t>(total, static_cast<std::size_t>(offset));
  const std::size_t to = std::min<std::size_t>(total, from + static_cast<std::size_t>(limit));
  auto results = nlohmann::ordered_json::array();
  for (std::size_t i = from; i < to; ++i) results.push_back(std::move(matches[i].value));
  nlohmann::ordered_json next = nullptr;
  // With 25 matches and limit 10: offset 10 gives next 20, while offset 20 gives null because 30
  // is not below 25.
  if (static_cast<std::size_t>(offset) + static_cast<std::size_t>(limit) < total) next = offset + limit;
  return nlohmann::ordered_json{{"total", total}, {"results", std::move(results)}, {"next_offset", next}};
}

}  // namespace zub::vault
