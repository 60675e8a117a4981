// The `l` listing: one snapshot's entries, then the table of all snapshots.
#include <cstdio>

#include <fmt/format.h>

#include "archive/archive.h"
#include "format/transform_ids.h"
#include "options/options.h"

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

}  // namespace

zub::Result<void> Archive::list(std::optional<std::uint64_t> snapshot) const { return list_to(stdout, snapshot); }

zub::Result<void> Archive::list_to(std::FILE* f, std::optional<std::uint64_t> snapshot) const {
  const std::size_t n = ZUB_TRY(snapshot_index(snapshot));
  const auto& snapshots = state_.index.snapshots;
  Out out(f);

  const std::vector<const format::FileEntry*> chosen = format::snapshot_files(snapshots, n);
  for (const format::FileEntry* e : chosen) {
    switch (e->kind) {
      case format::kFolder: out.print("{:>14}  {}/\n", e->size, e->name); break;
      case format::kSymlink: out.print("{:>14}  {} -> {}\n", e->size, e->name, e->link); break;
      case format::kHardLink: out.print("{:>14}  {} => {}\n", e->size, e->name, e->link); break;
      default:
        if (e->transform == 0) {
          out.print("{:>14}  {}\n", e->size, e->name);
        } else {
          out.print("{:>14}  {}  [{}]\n", e->size, e->name, format::transform_name(e->transform));
        }
    }
  }
  out.print("{} files, {}\n", chosen.size(), human(total_size(chosen)));

  std::uint64_t unique = 0;
  for (const format::BlockInfo& b : state_.index.blocks) unique += b.raw;
  out.print("\narchive {}: {} unique data in {} blocks, {} snapshot(s):\n", human(size_), human(unique),
            state_.index.blocks.size(), snapshots.size());

  // Each snapshot's list from the previous one's, never from the first again.
  std::vector<const format::FileEntry*> list;
  for (std::size_t i = 0; i < snapshots.size(); ++i) {
    list = snapshots[i].apply(list);
    out.print("  #{:<4}{:<22}{:>8} files {:>11}\n", i + 1, format_time(snapshots[i].time), list.size(),
              human(total_size(list)));
  }
  out.flush();
  if (out.failed() || std::fflush(f) != 0) return zub::Error::from_errno(errno);
  return zub::ok();
}

}  // namespace pack
