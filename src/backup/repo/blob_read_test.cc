// The blob read path against hand-made packs: every failure of the table,
// and the tree walks over crafted trees.
#include "backup/repo/blob_read.h"

#include <gtest/gtest.h>

#include "backup/crypto/envelope.h"
#include "backup/crypto/hash.h"
#include "backup/crypto/keys.h"
#include "backup/repo/blob_payload.h"
#include "backup/repo/objects.h"
#include "backup/repo/restore.h"
#include "backup/storage/testing.h"
#include "util/blake3.h"

namespace backup::repo {
namespace {

struct Packs {
  storage::testing::MemoryStorage storage;
  crypto::Keys keys = crypto::Keys::derive(crypto::Key32());
  LocationMap index;
  BlobSource src{storage, index, keys.data, keys.id};

  Id id_of(zub::ByteView content) const { return crypto::keyed_digest(keys.id, content); }

  // One blob in a pack of its own, sealed under `sealed_as` (its id by default).
  Id add(std::uint8_t kind, const zub::Bytes& content, std::optional<Id> sealed_as = std::nullopt) {
    const Id id = sealed_as.value_or(id_of(content));
    const auto sealed = crypto::seal(keys.data, kind, id, encode_blob(content).value()).value();
    Id pack = zub::blake3::hash(sealed);
    EXPECT_TRUE(storage.put(pack_path(pack), sealed).ok());
    index[BlobKey{kind, id}] = Location{pack, 0, static_cast<std::uint32_t>(sealed.size()), kind};
    return id;
  }
  std::string short_pack(std::uint8_t kind, const Id& id) { return short_hex(index.at(BlobKey{kind, id}).pack); }
};

zub::Bytes tree_of(std::vector<TreeEntry> entries) { return encode_tree(entries); }

TreeEntry entry(std::string name, std::uint8_t kind, Id sub = {}) {
  TreeEntry e;
  e.name = std::move(name);
  e.kind = kind;
  e.subtree = sub;
  return e;
}

TEST(ReadBlob, FailuresTable) {
  Packs p;
  const zub::Bytes content = {1, 2, 3, 4, 5};
  const Id good = p.add(1, content);
  EXPECT_EQ(p.src.index.size(), 1u);
  ASSERT_EQ(read_blob(p.src, good, 1).value(), content);

  // not in the index, and the same id under the other kind
  const Id other = p.id_of(zub::Bytes{9});
  auto missing = read_blob(p.src, other, 1);
  EXPECT_EQ(missing.error().kind(), zub::ErrorKind::NotFound);
  EXPECT_EQ(missing.error().message(), "blob " + short_hex(other) + " is not in the index");
  EXPECT_EQ(read_blob(p.src, good, 2).error().message(), "blob " + short_hex(good) + " is not in the index");

  // an entry pointing at another blob's bytes: the id is the envelope's context
  const Id second = p.add(1, zub::Bytes{7, 7});
  p.index[BlobKey{1, second}] = p.index.at(BlobKey{1, good});
  auto swapped = read_blob(p.src, second, 1);
  EXPECT_EQ(swapped.error().kind(), zub::ErrorKind::InvalidData);
  EXPECT_EQ(swapped.error().message(),
            "pack " + p.short_pack(1, good) + ": data blob failed authentication: modified or damaged");

  // a tree blob's location read as a data blob: the open names the kind asked for
  const Id tree = p.add(2, tree_of({}));
  p.index[BlobKey{1, tree}] = p.index.at(BlobKey{2, tree});
  EXPECT_EQ(read_blob(p.src, tree, 1).error().message(),
            "pack " + p.short_pack(2, tree) + ": data blob failed authentication: modified or damaged");

  // sealed under an id that is not the hash of its content
  Id wrong{};
  wrong.fill(0xAB);
  p.add(1, content, wrong);
  EXPECT_EQ(read_blob(p.src, wrong, 1).error().message(),
            "blob " + short_hex(wrong) + " in pack " + p.short_pack(1, wrong) + " is damaged or was modified");

  // a pack cut short, and a pack gone
  const Location loc = p.index.at(BlobKey{1, good});
  auto bytes = p.storage.get(pack_path(loc.pack)).value();
  bytes.resize(bytes.size() - 1);
  ASSERT_TRUE(p.storage.put(pack_path(loc.pack), bytes).ok());
  auto cut = read_blob(p.src, good, 1);
  EXPECT_EQ(cut.error().kind(), zub::ErrorKind::InvalidData);
  EXPECT_EQ(cut.error().message(), "pack " + short_hex(loc.pack) + " is damaged or was modified");
  ASSERT_TRUE(p.storage.remove(pack_path(loc.pack)).ok());
  auto gone = read_blob(p.src, good, 1);
  EXPECT_EQ(gone.error().kind(), zub::ErrorKind::NotFound);
  EXPECT_EQ(gone.error().message(), "pack " + short_hex(loc.pack) + " is missing");
}

TEST(ReadBlob, EmptyFolderTreeAndFourZeroBytesLiveApart) {
  Packs p;
  const Id as_tree = p.add(2, tree_of({}));
  const Id as_data = p.add(1, zub::Bytes(4, 0));
  ASSERT_EQ(as_tree, as_data);
  EXPECT_TRUE(read_tree(p.src, as_tree).value().empty());
  EXPECT_EQ(read_blob(p.src, as_data, 1).value(), zub::Bytes(4, 0));
}

TEST(ListTree, SortedPathsPrefixesAndUnsafeNames) {
  Packs p;
  const Id b = p.add(2, tree_of({entry("f", 0)}));
  const Id a = p.add(2, tree_of({entry("b", 1, b)}));
  const Id root = p.add(2, tree_of({entry("a", 1, a), entry("a-c", 0)}));
  std::vector<std::string> paths;
  const auto whole = list_tree(p.src, root, "");
  for (const auto& [path, e] : whole.value()) paths.push_back(path);
  EXPECT_EQ(paths, (std::vector<std::string>{"a", "a-c", "a/b", "a/b/f"}));
  paths.clear();
  const auto below = list_tree(p.src, a, "x/a");
  for (const auto& [path, e] : below.value()) paths.push_back(path);
  EXPECT_EQ(paths, (std::vector<std::string>{"x/a/b", "x/a/b/f"}));

  // the shared path check keeps ":" and "\\" as ordinary characters; a NUL
  // byte is what no output path may hold
  const Id bad = p.add(2, tree_of({entry(std::string("c\0d", 3), 0)}));
  const Id top = p.add(2, tree_of({entry("ok", 1, bad)}));
  auto r = list_tree(p.src, top, "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "unsafe path in archive: ok/c\\x00d");
}

TEST(Lookup, FindsAndMisses) {
  Packs p;
  const Id d = p.add(2, tree_of({entry("f", 0)}));
  const Id root = p.add(2, tree_of({entry("d", 1, d), entry("file", 0)}));
  const auto f = lookup(p.src, root, "d/f");
  EXPECT_EQ(f.value()->name, "f");
  const auto dir = lookup(p.src, root, "d");
  EXPECT_EQ(dir.value()->kind, 1);
  for (const char* miss : {"file/below", "d/", "", "/d", "d//f", "nope"})
    EXPECT_FALSE(lookup(p.src, root, miss).value().has_value()) << miss;
  Id unknown{};
  EXPECT_EQ(lookup(p.src, unknown, "x").error().kind(), zub::ErrorKind::NotFound);
}

// Trees written on Windows carry extras; this system restores the content and
// says how many entries had metadata it could not apply.
TEST(RestoreExtras, ContentComesBackAndTheNoteCountsThem) {
  Packs p;
  const zub::Bytes content = {'h', 'i'};
  const Id chunk = p.add(1, content);
  winmeta::Extras x;
  x.attributes = 0x20;
  x.security_descriptor = {1, 2, 3};
  TreeEntry f = entry("f.txt", 0);
  f.size = content.size();
  f.digest = zub::blake3::hash(content);
  f.chunks = {chunk};
  f.mode = 0644;
  f.extras = x;
  const Id sub = p.add(2, tree_of({f}));
  TreeEntry d = entry("d", 1, sub);
  d.mode = 0755;
  d.extras = x;
  TreeEntry l = entry("l", 2);
  l.link = "d";
  l.extras = x;  // not counted: links take no metadata
  Snapshot snap;
  snap.seq = 4;
  snap.tree = p.add(2, tree_of({d, l}));
  storage::testing::TempDir out;
  ::testing::internal::CaptureStderr();
  auto counts = restore_with(p.src, snap, out.path() + "/r", {}, {});
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(counts.ok()) << counts.error().message();
  EXPECT_EQ(counts->restored, 1u);
  EXPECT_EQ(counts->failed, 0u);
  EXPECT_EQ(err, "note: 2 entrie(s) carry Windows attributes, streams or access lists that this system cannot restore; "
                 "their content was restored\n");
  EXPECT_EQ(zub::platform::read_file(out.path() + "/r/d/f.txt").value(), content);
}

}  // namespace
}  // namespace backup::repo
