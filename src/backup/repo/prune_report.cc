#include <cstdio>

#include <fmt/format.h>

#include "backup/repo/prune.h"
#include "options/options.h"

namespace backup::repo::prune {

bool is_wasteful(const PackInfo& pack, std::uint32_t max_waste) {
  // wide products: a listed size is the storage's word and may be huge
  using Wide = unsigned __int128;
  return Wide(pack.waste()) * 100 > Wide(pack.size) * max_waste;
}

bool is_old(std::int64_t modified, bool is_modified_known, std::int64_t now, std::uint64_t grace) {
  // a time the listing could not give counts as young: it must not lose its grace
  if (!is_modified_known) return false;
  // saturate: a grace reaching back before 1970 (or before now) leaves nothing old
  if (now < 0 || grace >= static_cast<std::uint64_t>(now)) return false;
  const std::int64_t cut_off = now - static_cast<std::int64_t>(grace);
  return modified <= cut_off;
}

std::string PruneReport::text() const {
  const char* would = dry_run ? "would " : "";
  std::string out =
      fmt::format("prune {}: {} snapshot(s) stay\n", dry_run ? "(dry run, nothing changed)" : "done", snapshots);
  out += fmt::format("  {}delete {} pack(s) ({} of them left by interrupted backups)\n", would, packs_deleted,
                     packs_unindexed);
  out += fmt::format("  {}rewrite {} partly used pack(s) into {} new one(s)\n", would, packs_rewritten, packs_written);
  out += fmt::format("  {}merge {} index segment(s) into one\n", would, segments_merged);
  if (packs_young != 0)
    out += fmt::format("  {} pack(s) are younger than the grace period and were left alone\n", packs_young);
  const std::uint64_t reclaimed = bytes_after > bytes_before ? 0 : bytes_before - bytes_after;
  out += fmt::format("  packs: {} -> {} ({} {})\n", pack::human(bytes_before), pack::human(bytes_after),
                     pack::human(reclaimed), dry_run ? "to reclaim" : "reclaimed");
  out += fmt::format("  in {:.1f}s\n", secs);
  return out;
}

void PruneReport::print() const {
  const std::string t = text();
  std::fwrite(t.data(), 1, t.size(), stdout);
  std::fflush(stdout);
}

}  // namespace backup::repo::prune
