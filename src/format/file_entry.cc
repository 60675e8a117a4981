/*
 * Reads, writes and validates file records. read_file_entry parses the fields its version and
 * metadata flag call for. It then checks transform limits, chunk indices and their summed length
 * against the stored size, and finally the metadata rules. write_file_entry always emits the
 * version 7 layout. check_hard_links is a separate pass over a whole list, because a hard link may
 * only name a regular file listed before it.
 */
#include "format/file_entry.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "format/transform_ids.h"
#include "util/blake3.h"

namespace format {
namespace {

// Counts from the file never reserve more than this many chunk indices at once;
// beyond it the list grows only as indices actually arrive.
constexpr std::uint32_t kMaxReservedIndices = 1u << 20;
constexpr std::size_t kMaxLink = 4096;

zub::Error bad(const char* m) { return zub::Error::invalid_data(m); }

zub::Result<void> check_transform(const FileEntry& e, std::uint16_t version) {
  // With no transform the stored stream is the file itself, so the two lengths must agree.
  if (e.transform == 0) {
    if (e.stored != e.size) return bad("untransformed file size mismatch");
    return zub::ok();
  }
  const TransformLimits* t = find_transform(e.transform);
  if (!t || version < t->min_index_version) return bad("unknown file transform");
  if (e.size > t->max_original || e.stored > t->max_stored)
    return bad("transformed file exceeds resource limits");
  if (e.stored > e.size && !t->may_expand)
    return bad("transformed file expands a non-expanding transform");
  if (e.stored != e.size && t->length_preserving)
    return bad("transformed file changes a length-preserving transform");
  return zub::ok();
}

}  // namespace

const Digest& empty_digest() {
  static const Digest d = zub::blake3::hash({});
  return d;
}

zub::Result<FileEntry> read_file_entry(Reader& r, std::uint16_t version, bool metadata,
                                       std::span<const ChunkRef> chunks) {
  FileEntry e;
  e.name = ZUB_TRY(r.str());
  e.size = ZUB_TRY(r.u64());
  e.mtime = ZUB_TRY(r.i64());
  const zub::ByteView digest = ZUB_TRY(r.take(32));
  std::copy(digest.begin(), digest.end(), e.digest.begin());
  if (version >= 2) {
    e.transform = ZUB_TRY(r.u8());
    e.stored = ZUB_TRY(r.u64());
    ZUB_TRY(check_transform(e, version));
  } else {
    e.stored = e.size;
  }

  const std::uint32_t count = ZUB_TRY(r.u32());
  // Never more than the bytes left could back, nor above the cap.
  e.chunks.reserve(std::min<std::size_t>({count, kMaxReservedIndices, r.remaining() / 4}));
  std::uint64_t total = 0;
  bool overflow = false;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t c = ZUB_TRY(r.u32());
    // Indices are checked against the chunk table given so far, so a file can only refer to chunks
    // already known.
    if (c >= chunks.size()) return bad("file refers to a missing chunk");
    e.chunks.push_back(c);
    const std::uint64_t before = total;
    total += chunks[c].length;
    // A wrap leaves total below its previous value. The flag stays set, so a later sum that lands
    // on stored by chance is still rejected.
    overflow |= total < before;
  }
  if (overflow || total != e.stored) return bad("file size does not match its chunks");

  // Without metadata the entry keeps kind kRegular and mode kNoMode, and check_metadata is not
  // run.
  if (!metadata) return e;
  e.kind = ZUB_TRY(r.u8());
  e.mode = ZUB_TRY(r.u32());
  e.nanos = ZUB_TRY(r.u32());
  if (e.kind == kSymlink || e.kind == kHardLink) e.link = ZUB_TRY(r.str());
  ZUB_TRY(check_metadata(e));
  return e;
}

void write_file_entry(zub::Bytes& out, const FileEntry& e, bool metadata) {
  zub::put_le<std::uint32_t>(out, static_cast<std::uint32_t>(e.name.size()));
  out.insert(out.end(), e.name.begin(), e.name.end());
  zub::put_le<std::uint64_t>(out, e.size);
  zub::put_le<std::int64_t>(out, e.mtime);
  out.insert(out.end(), e.digest.begin(), e.digest.end());
  out.push_back(e.transform);
  zub::put_le<std::uint64_t>(out, e.stored);
  zub::put_le<std::uint32_t>(out, static_cast<std::uint32_t>(e.chunks.size()));
  for (const std::uint32_t c : e.chunks) zub::put_le<std::uint32_t>(out, c);
  if (!metadata) return;
  out.push_back(e.kind);
  zub::put_le<std::uint32_t>(out, e.mode);
  zub::put_le<std::uint32_t>(out, e.nanos);
  // Link bytes are written only for the kinds whose link the reader reads, which keeps the two
  // layouts in step.
  if (e.kind == kSymlink || e.kind == kHardLink) {
    zub::put_le<std::uint32_t>(out, static_cast<std::uint32_t>(e.link.size()));
    out.insert(out.end(), e.link.begin(), e.link.end());
  }
}

zub::Result<void> check_metadata(const FileEntry& e) {
  if (e.kind > kHardLink) return bad("unknown entry kind");
  if (e.mode > 07777 && e.mode != kNoMode) return bad("invalid permission bits");
  if (e.nanos > 999'999'999) return bad("invalid sub-second timestamp");
  if (e.kind == kRegular) return zub::ok();
  // Folders and links must look like empty files: zero lengths, no transform, and the digest of
  // empty input.
  if (e.size != 0 || e.stored != 0 || e.transform != 0 || e.digest != empty_digest())
    return bad("directories and links carry no data");
  if (e.kind == kFolder) return zub::ok();
  if (e.link.empty() || e.link.size() > kMaxLink || e.link.find('\0') != std::string::npos)
    return bad("invalid link target");
  return zub::ok();
}

zub::Result<void> check_hard_links(std::span<const FileEntry* const> entries) {
  if (std::none_of(entries.begin(), entries.end(),
                   [](const FileEntry* e) { return e->kind == kHardLink; }))
    return zub::ok();
  // The set holds views into the entries' names, which outlive it. Only regular files seen earlier
  // are in it, so a link to a later file, a folder or another link fails.
  std::unordered_set<std::string_view> files;
  for (const FileEntry* e : entries) {
    if (e->kind == kRegular) {
      files.insert(e->name);
    } else if (e->kind == kHardLink && !files.contains(e->link)) {
      return bad("hard link does not name an earlier regular file");
    }
  }
  return zub::ok();
}

}  // namespace format
