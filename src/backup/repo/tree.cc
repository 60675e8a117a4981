/*
 * Encodes and decodes tree records and builds an entry from one walked input. Decoding reads each
 * field with a format reader, refuses names, kinds, descriptor lengths and stream counts that the
 * layout forbids, and caps each vector reservation by the bytes still unread, so a forged count
 * cannot force a large allocation. Encoding writes the same fields in the same order, choosing the
 * trailing parts from the kind and from whether extras exist.
 */
#include "backup/repo/tree.h"

#include <algorithm>

#include "backup/repo/record_writer.h"
#include "walk/walk.h"

namespace backup::repo {
namespace {

// Smallest stored sizes, used to cap reservations by the bytes left.
constexpr std::size_t kMinEntrySize = 4 + 1 + 4 + 8 + 4 + 8 + 4 + 8 + 4;  // 45: empty name and link
// 48: empty stream name, size, digest and an empty chunk count.
constexpr std::size_t kMinStreamSize = 4 + 8 + 32 + 4;

// At most count, but never more elements than remaining / smallest could hold; e.g. a count of
// 0xFFFFFFFF with 64 bytes left and 32-byte ids reserves 2.
std::size_t capped(std::uint64_t count, std::size_t remaining, std::size_t smallest) {
  return static_cast<std::size_t>(std::min<std::uint64_t>(count, remaining / smallest));
}

zub::Result<void> read_ids(format::Reader& r, std::vector<Id>& out) {
  const std::uint32_t count = ZUB_TRY(r.u32());
  out.reserve(capped(count, r.remaining(), 32));
  // A short record fails inside the loop as truncated, after at most the capped reservation.
  for (std::uint32_t i = 0; i < count; ++i) out.push_back(ZUB_TRY(id_of(r)));
  return zub::ok();
}

void write_ids(W& w, const std::vector<Id>& ids) {
  w.u32(static_cast<std::uint32_t>(ids.size()));
  for (const Id& id : ids) w.bytes(id);
}

zub::Error tree_damaged() { return damaged("tree"); }

zub::Result<winmeta::Extras> read_extras(format::Reader& r) {
  winmeta::Extras x;
  x.attributes = ZUB_TRY(r.u32());
  const std::uint32_t d = ZUB_TRY(r.u32());
  // The bound is checked before take, so an oversized length is damage, while a length within
  // bound with bytes missing is truncation.
  if (d > winmeta::kMaxSecurityDescriptor) return tree_damaged();
  const zub::ByteView sd = ZUB_TRY(r.take(d));
  x.security_descriptor.assign(sd.begin(), sd.end());
  const std::uint32_t s = ZUB_TRY(r.u32());
  if (s > winmeta::kMaxStreams) return tree_damaged();
  x.streams.reserve(capped(s, r.remaining(), kMinStreamSize));
  for (std::uint32_t i = 0; i < s; ++i) {
    winmeta::Stream st;
    st.name = ZUB_TRY(r.str());
    // An empty stream name or one holding '/', ':' or '\\' is damage, although entry names may
    // contain ':' and '\\'.
    if (st.name.empty() || st.name.find_first_of("/:\\") != std::string::npos) return tree_damaged();
    st.size = ZUB_TRY(r.u64());
    st.digest = ZUB_TRY(id_of(r));
    ZUB_TRY(read_ids(r, st.chunks));
    x.streams.push_back(std::move(st));
  }
  return x;
}

}  // namespace

TreeEntry TreeEntry::of(const pack::InputFile& in) {
  TreeEntry e;
  const auto slash = in.name.rfind('/');
  e.name = slash == std::string::npos ? in.name : in.name.substr(slash + 1);
  e.kind = in.kind;
  // Keeps only the permission, setuid, setgid and sticky bits, e.g. 0100644 becomes 0644.
  e.mode = in.mode & 07777;
  e.mtime = in.mtime;
  e.mtime_ns = in.mtime_nanos;
  // Change time is kept only for regular files; other kinds leave it 0.
  if (in.kind == 0) {
    e.ctime = in.ctime;
    e.ctime_ns = in.ctime_nanos;
  }
  e.size = in.size;
  e.link = in.link;
  if (in.extras) e.extras = *in.extras;
  return e;
}

std::vector<Id> TreeEntry::all_chunks() const {
  std::vector<Id> out = chunks;
  if (extras) {
    for (const winmeta::Stream& s : extras->streams) out.insert(out.end(), s.chunks.begin(), s.chunks.end());
  }
  return out;
}

zub::Bytes encode_tree(const std::vector<TreeEntry>& entries) {
  W w;
  w.u32(static_cast<std::uint32_t>(entries.size()));
  for (const TreeEntry& e : entries) {
    w.str(e.name);
    // The extras bit comes from whether extras exist, not from kind, which holds only bits 0-6.
    w.u8(static_cast<std::uint8_t>(e.kind | (e.extras ? kExtrasBit : 0)));
    w.u32(e.mode);
    w.u64(static_cast<std::uint64_t>(e.mtime));
    w.u32(e.mtime_ns);
    w.u64(static_cast<std::uint64_t>(e.ctime));
    w.u32(e.ctime_ns);
    w.u64(e.size);
    w.str(e.link);
    if (e.kind == 0) {
      w.bytes(e.digest);
      write_ids(w, e.chunks);
    } else if (e.kind == 1) {
      w.bytes(e.subtree);
    }
    if (e.extras) {
      const winmeta::Extras& x = *e.extras;
      w.u32(x.attributes);
      w.u32(static_cast<std::uint32_t>(x.security_descriptor.size()));
      w.raw(x.security_descriptor);
      w.u32(static_cast<std::uint32_t>(x.streams.size()));
      for (const winmeta::Stream& s : x.streams) {
        w.str(s.name);
        w.u64(s.size);
        w.bytes(s.digest);
        write_ids(w, s.chunks);
      }
    }
  }
  return w.finish();
}

zub::Result<std::vector<TreeEntry>> decode_tree(zub::ByteView record) {
  format::Reader r(record);
  const std::uint32_t count = ZUB_TRY(r.u32());
  std::vector<TreeEntry> out;
  out.reserve(capped(count, r.remaining(), kMinEntrySize));
  for (std::uint32_t i = 0; i < count; ++i) {
    TreeEntry e;
    e.name = ZUB_TRY(r.str());
    if (e.name.empty() || e.name == "." || e.name == ".." || e.name.find('/') != std::string::npos)
      return tree_damaged();
    const std::uint8_t kind_byte = ZUB_TRY(r.u8());
    e.mode = ZUB_TRY(r.u32());
    e.mtime = ZUB_TRY(r.i64());
    e.mtime_ns = ZUB_TRY(r.u32());
    e.ctime = ZUB_TRY(r.i64());
    e.ctime_ns = ZUB_TRY(r.u32());
    e.size = ZUB_TRY(r.u64());
    e.link = ZUB_TRY(r.str());
    // The kind is judged only after the link is read, so a record cut inside the link reports
    // truncation even when its kind is bad.
    e.kind = kind_byte & 0x7F;
    if (e.kind > 3) return tree_damaged();
    if (e.kind == 0) {
      e.digest = ZUB_TRY(id_of(r));
      ZUB_TRY(read_ids(r, e.chunks));
    } else if (e.kind == 1) {
      e.subtree = ZUB_TRY(id_of(r));
    }
    if (kind_byte & kExtrasBit) e.extras = ZUB_TRY(read_extras(r));
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace backup::repo
