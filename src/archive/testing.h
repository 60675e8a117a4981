// Test helpers: a small archive writer (header, blocks, index segments, footers)
// that can also write the older versions and damaged archives.
#pragma once

#include <fcntl.h>

#include <map>
#include <string>
#include <vector>

#include "archive/layout.h"
#include "codec/codec.h"
#include "format/index.h"
#include "format/testing.h"
#include "util/blake3.h"
#include "util/platform.h"

namespace pack::testing {

// Where one finished state lies in the file.
struct StateInfo {
  std::uint64_t index_offset = 0;
  std::uint64_t stored_length = 0;
  std::uint64_t raw_length = 0;
  std::uint64_t end = 0;
  std::uint32_t depth = 0;
};

class ArchiveBuilder {
 public:
  explicit ArchiveBuilder(std::uint16_t version = kFormatVersion, int segment_level = 3)
      : version_(version), level_(segment_level), bytes_(encode_header(version)) {}

  // Appends a block holding `raw` under `codec`; returns its number.
  std::uint32_t add_block(zub::ByteView raw, std::uint8_t codec = codec::kZstd, std::uint8_t kind = 2) {
    const zub::Bytes stored = codec::compress(codec, raw).value();
    format::BlockInfo b{.raw = raw.size(), .stored = stored.size(), .offset = bytes_.size(), .kind = kind,
                        .codec = codec};
    bytes_.insert(bytes_.end(), stored.begin(), stored.end());
    raw_.emplace(index_.blocks.size(), zub::Bytes(raw.begin(), raw.end()));
    index_.blocks.push_back(b);
    return static_cast<std::uint32_t>(index_.blocks.size() - 1);
  }

  // A chunk over a byte range of a block, with the digest this version keeps.
  std::uint32_t add_chunk(std::uint32_t block, std::uint32_t offset, std::uint32_t length) {
    format::ChunkRef c{.block = block, .offset = offset, .length = length};
    const zub::Bytes& raw = raw_.at(block);
    const auto d = zub::blake3::hash(zub::ByteView(raw).subspan(offset, length));
    const std::size_t keep = version_ >= 5 ? 32 : version_ >= 3 ? 16 : 0;
    std::copy(d.begin(), d.begin() + keep, c.digest.begin());
    index_.chunks.push_back(c);
    return static_cast<std::uint32_t>(index_.chunks.size() - 1);
  }

  // A regular file whose content is one new block and chunk.
  format::FileEntry file(const std::string& name, std::string_view content, std::int64_t mtime = 1'700'000'000) {
    format::FileEntry e;
    e.name = name;
    e.size = e.stored = content.size();
    e.mtime = mtime;
    e.digest = zub::blake3::hash(zub::as_bytes(content));
    if (!content.empty()) {
      const std::uint32_t b = add_block(zub::as_bytes(content));
      e.chunks = {add_chunk(b, 0, static_cast<std::uint32_t>(content.size()))};
    }
    return e;
  }

  // A folder, symbolic link or hard link entry (metadata archives only).
  static format::FileEntry special(const std::string& name, std::uint8_t kind, const std::string& link = "") {
    format::FileEntry e;
    e.name = name;
    e.kind = kind;
    e.link = link;
    e.mode = kind == format::kFolder ? 0755 : 0777;
    e.digest = format::empty_digest();
    return e;
  }

  void add_snapshot(format::Snapshot s) { index_.snapshots.push_back(std::move(s)); }
  void add_full_snapshot(std::int64_t time, std::vector<format::FileEntry> entries) {
    add_snapshot(format::Snapshot::full(time, std::move(entries)));
  }
  // A snapshot that keeps the whole previous list and adds `added`.
  void add_copying_snapshot(std::int64_t time, std::vector<format::FileEntry> added) {
    format::Snapshot s;
    s.time = time;
    const std::uint64_t prev = index_.snapshots.empty() ? 0 : index_.last_list().size();
    if (prev) s.edits.push_back({format::Edit::kCopy, 0, static_cast<std::uint32_t>(prev)});
    if (!added.empty()) s.edits.push_back({format::Edit::kNew, 0, static_cast<std::uint32_t>(added.size())});
    s.entries = std::move(added);
    add_snapshot(std::move(s));
  }

  // Ends a state with the segment of everything added since the last one: full,
  // or chained onto the previous state. Versions below 7 write full segments.
  const StateInfo& finish(bool chained = false) {
    zub::Bytes segment;
    std::optional<format::ChainLink> link;
    if (chained) {
      link = format::ChainLink{.base_end = states_.back().end, .base_blocks = base_blocks_,
                               .base_chunks = base_chunks_, .base_snapshots = base_snapshots_,
                               .depth = states_.back().depth + 1};
      segment = format::Index::encode_part(index_, 7, link);
    } else {
      segment = format::testing::encode_segment(index_, version_, version_ == 7 ? 3 : 0);
    }
    return finish_with_segment(segment, link ? link->depth : 0);
  }

  // Ends a state with the given segment bytes (compressed here) and a footer
  // whose tag fits the version.
  const StateInfo& finish_with_segment(zub::ByteView segment, std::uint32_t depth = 0) {
    return finish_with_stored(codec::compress_zstd(segment, level_).value(), segment.size(), depth);
  }

  // Ends a state with already stored segment bytes and a footer over them.
  const StateInfo& finish_with_stored(zub::ByteView stored, std::uint64_t raw_length, std::uint32_t depth = 0) {
    StateInfo st;
    st.index_offset = bytes_.size();
    st.stored_length = stored.size();
    st.raw_length = raw_length;
    st.depth = depth;
    bytes_.insert(bytes_.end(), stored.begin(), stored.end());
    Footer f = make_footer(st.index_offset, stored, raw_length);
    f.tag[3] = static_cast<std::uint8_t>('0' + (version_ <= 2 ? 2 : version_));
    const zub::Bytes fb = encode_footer(f);
    bytes_.insert(bytes_.end(), fb.begin(), fb.end());
    st.end = bytes_.size();
    states_.push_back(st);
    base_blocks_ = static_cast<std::uint32_t>(index_.blocks.size());
    base_chunks_ = static_cast<std::uint32_t>(index_.chunks.size());
    base_snapshots_ = static_cast<std::uint32_t>(index_.snapshots.size());
    return states_.back();
  }

  zub::Bytes& bytes() { return bytes_; }
  format::Index& index() { return index_; }
  const std::vector<StateInfo>& states() const { return states_; }

 private:
  std::uint16_t version_;
  int level_;
  zub::Bytes bytes_;
  format::Index index_;
  std::map<std::uint32_t, zub::Bytes> raw_;
  std::vector<StateInfo> states_;
  std::uint32_t base_blocks_ = 0, base_chunks_ = 0, base_snapshots_ = 0;
};

// Writes bytes to a new file (replacing one left over).
inline void write_file(const std::string& path, zub::ByteView bytes) {
  auto f = zub::platform::File::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644).value();
  f.write_all(bytes).value();
  f.close().value();
}

// A private temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    auto& p = zub::platform::current();
    dir_ = p.make_temp_dir(p.temp_dir(), "zub-archive-test-").value();
  }
  ~TempDir() {
    auto& p = zub::platform::current();
    if (auto list = p.list_dir(dir_); list.ok())
      for (const auto& e : *list) (void)p.unlink(dir_ + "/" + e.name);
    (void)p.rmdir(dir_);
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
};

}  // namespace pack::testing
