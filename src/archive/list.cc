// The `l` listing: one snapshot's entries, then the table of all snapshots.
#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "archive/archive.h"
#include "format/transform_ids.h"
#include "options/options.h"
#include "util/text.h"

namespace pack {
namespace {

// Written out in pieces so that a listing of a million entries needs no big text.
class Out {
 public:
  explicit Out(std::FILE* f) : f_(f) {}
  ~Out() { flush(); }
  template <class... A>
  void print(fmt::format_string<A...> s, A&&... a) {
    fmt::format_to(std::back_inserter(buf_), s, std::forward<A>(a)...);
    if (buf_.size() >= (1 << 16)) flush();
  }
  void flush() {
    if (buf_.size() && std::fwrite(buf_.data(), 1, buf_.size(), f_) != buf_.size()) failed_ = true;
    buf_.clear();
  }
  bool failed() const { return failed_; }

 private:
  std::FILE* f_;
  fmt::memory_buffer buf_;
  bool failed_ = false;
};

std::uint64_t total_size(const std::vector<const format::FileEntry*>& list) {
  std::uint64_t sum = 0;
  for (const format::FileEntry* e : list) sum += e->size;
  return sum;
}

// `format::Snapshot::apply` over running sums: prefix[k] is the total size of
// the list's first k entries.
void apply_sizes(const format::Snapshot& s, const std::vector<std::uint64_t>& previous,
                 std::vector<std::uint64_t>& out) {
  out.assign(1, 0);
  const std::size_t prev_count = previous.size() - 1;
  std::size_t next = 0;
  for (const format::Edit& e : s.edits) {
    if (e.tag == format::Edit::kCopy) {
      const std::size_t start = std::min<std::size_t>(e.start, prev_count);
      const std::size_t end = std::min<std::size_t>(std::uint64_t{e.start} + e.count, prev_count);
      for (std::size_t k = start; k < end; ++k) out.push_back(out.back() + (previous[k + 1] - previous[k]));
    } else {
      for (std::uint32_t k = 0; k < e.count && next < s.entries.size(); ++k)
        out.push_back(out.back() + s.entries[next++].size);
    }
  }
}

}  // namespace

zub::Result<void> Archive::list(std::optional<std::uint64_t> snapshot) const { return list_to(stdout, snapshot); }

zub::Result<void> Archive::list_to(std::FILE* f, std::optional<std::uint64_t> snapshot) const {
  const std::size_t n = ZUB_TRY(snapshot_index(snapshot));
  const auto& snapshots = state_.index.snapshots;
  Out out(f);

  // The newest list was built while opening.
  const std::vector<const format::FileEntry*> chosen =
      n + 1 == state_.index.snapshots.size() ? state_.index.last_list() : format::snapshot_files(state_.index.snapshots, n);
  // names and targets come from the archive: a name must not be able to move
  // the cursor or paint a line of its own
  using zub::display_text;
  for (const format::FileEntry* e : chosen) {
    switch (e->kind) {
      case format::kFolder: out.print("{:>14}  {}/\n", e->size, display_text(e->name)); break;
      case format::kSymlink:
        out.print("{:>14}  {} -> {}\n", e->size, display_text(e->name), display_text(e->link));
        break;
      case format::kHardLink:
        out.print("{:>14}  {} => {}\n", e->size, display_text(e->name), display_text(e->link));
        break;
      default:
        if (e->transform == 0) {
          out.print("{:>14}  {}\n", e->size, display_text(e->name));
        } else {
          out.print("{:>14}  {}  [{}]\n", e->size, display_text(e->name), format::transform_name(e->transform));
        }
    }
  }
  out.print("{} files, {}\n", chosen.size(), human(total_size(chosen)));

  std::uint64_t unique = 0;
  for (const format::BlockInfo& b : state_.index.blocks) unique += b.raw;
  out.print("\narchive {}: {} unique data in {} blocks, {} snapshot(s):\n", human(size_), human(unique),
            state_.index.blocks.size(), snapshots.size());

  // Each snapshot's list from the previous one's, never from the first again.
  // Only counts and sizes are shown, so the lists are kept as running sums of
  // their entries' sizes: sequential numbers rather than a million entries
  // visited again for every snapshot.
  std::vector<std::uint64_t> previous = {0}, current;
  for (std::size_t i = 0; i < snapshots.size(); ++i) {
    apply_sizes(snapshots[i], previous, current);
    std::swap(previous, current);
    out.print("  #{:<4}{:<22}{:>8} files {:>11}\n", i + 1, format_time(snapshots[i].time), previous.size() - 1,
              human(previous.back()));
  }
  out.flush();
  if (out.failed() || std::fflush(f) != 0) return zub::Error::from_errno(errno);
  return zub::ok();
}

}  // namespace pack
