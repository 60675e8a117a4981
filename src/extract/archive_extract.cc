/*
 * Reads and decodes archive blocks for the block feed, and runs extraction or testing over a
 * selection. Entries are selected first, then a trimmed copy is checked against the output folder
 * when there is one, then files are rebuilt while the feed supplies decoded blocks.
 */
#include "extract/archive_extract.h"

#include <cstdio>

#include "codec/codec.h"
#include "preflight/preflight.h"

namespace pack {

// at() throws on an index past the block table; the stored bytes are read whole at the block's
// offset and decoded to its raw length.
zub::Result<zub::Bytes> read_block(const Archive& archive, std::uint64_t block) {
  const format::BlockInfo& b = archive.index().blocks.at(block);
  zub::Bytes stored(static_cast<std::size_t>(b.stored));
  ZUB_TRY(archive.read_at(stored, b.offset));
  return codec::decompress(b.codec, stored, b.raw);
}

FeedSource feed_source(const Archive& archive) {
  return {&archive.index(), archive.version(),
          [&archive](std::uint64_t block) { return read_block(archive, block); }};
}

zub::Result<ExtractCounts> extract_selected(const Archive& archive, std::optional<std::uint64_t> snapshot,
                                            const std::optional<std::string>& output, std::size_t threads,
                                            const std::vector<std::string>& files) {
  const std::vector<SelectedEntry> selected = ZUB_TRY(archive.select(snapshot, files));
  std::vector<const format::FileEntry*> entries;
  entries.reserve(selected.size());
  for (const auto& s : selected) entries.push_back(&s.entry());
  if (output) {
    // the checks read names, kinds and sizes only
    std::vector<format::FileEntry> light;
    light.reserve(entries.size());
    for (const auto* e : entries) {
      format::FileEntry l;
      l.name = e->name, l.kind = e->kind, l.size = e->size;
      light.push_back(std::move(l));
    }
    ZUB_TRY(preflight::check(light, *output));
  }
  const FeedSource source = feed_source(archive);
  ExtractCounts counts;
  auto result = with_feed(source, entries, threads, [&](BlockFeed& feed) -> zub::Result<void> {
    counts = ZUB_TRY(rebuild_files(source, entries, output, feed, threads));
    return zub::ok();
  });
  // The newline ends the progress line before the result is checked, so an error message starts on
  // a fresh line.
  if (!entries.empty()) {
    std::fputc('\n', stderr);
    std::fflush(stderr);
  }
  ZUB_TRY(std::move(result));
  return counts;
}

}  // namespace pack
