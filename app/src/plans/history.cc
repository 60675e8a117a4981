#include "plans/history.h"

#include <fcntl.h>

#include <cstring>

#include "plans/records_json.h"
#include "plans/store.h"
#include "util/bytes.h"
#include "util/platform.h"
#include "util/text.h"

namespace plans {

namespace platform = zub::platform;

std::optional<std::string> history_path(const std::string& id) {
  if (!is_safe_plan_id(id)) return std::nullopt;
  return join_path(join_path(app_dir(), "history"), id + ".jsonl");
}

namespace {

// Histories are nearly always ASCII: test eight bytes at a time and hand only
// the rest to the full check.
bool whole_text_is_utf8(std::string_view s) {
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (w & 0x8080808080808080ull) break;
  }
  for (; i < s.size() && static_cast<unsigned char>(s[i]) < 0x80; ++i) {
  }
  return i == s.size() || zub::is_utf8(s.substr(i));
}

}  // namespace

std::vector<RunRecord> read_history(const std::string& id, std::size_t limit) {
  std::vector<RunRecord> out;
  const auto path = history_path(id);
  if (!path || limit == 0) return out;
  auto bytes = platform::read_file(*path);
  if (!bytes.ok()) return out;
  std::string_view text = zub::as_text(*bytes);
  if (!whole_text_is_utf8(text)) return out;
  // newest first: read the lines from the end, and stop once `limit` are found
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::size_t end = text.size();
  bool more = !text.empty() || bytes->size() > 0;
  while (more && out.size() < limit) {
    const std::size_t nl = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
    const std::size_t start = nl == std::string_view::npos ? 0 : nl + 1;
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto r = parse_run_record(line); r.ok()) out.push_back(std::move(r).value());
    if (nl == std::string_view::npos) more = false;
    else end = nl;
  }
  return out;
}

void append_history(const std::string& id, const RunRecord& record) {
  const auto path = history_path(id);
  if (!path) return;
  if (!create_dirs(join_path(app_dir(), "history"), 0777).ok()) return;
  auto f = platform::File::open(*path, O_WRONLY | O_APPEND | O_CREAT, 0666);
  if (!f.ok()) return;
  const std::string line = compact_json(record) + "\n";
  // one write: lines of runs in other processes cannot land inside this one
  (void)f->write_all(zub::as_bytes(line));
  (void)f->close();
}

}  // namespace plans
