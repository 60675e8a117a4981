// verify_pack over packs made by hand in a real repository folder.
#include "backup/repo/verify_pack.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "backup/crypto/envelope.h"
#include "backup/crypto/format_constants.h"
#include "backup/crypto/hash.h"
#include "backup/repo/backup_testing.h"
#include "backup/repo/blob_payload.h"
#include "backup/repo/testing.h"
#include "backup/repo/objects.h"
#include "util/blake3.h"

namespace backup::repo {
namespace {

using testing::RepoPlace;

struct HandBlob {
  std::uint8_t kind;  // the header's kind byte
  zub::Bytes content;
  std::optional<Id> id = {};  // sealed and listed under this id instead of its own
};

// A pack as the writer lays it out, with hooks to break it.
struct HandPack {
  zub::Bytes file;
  std::vector<IndexEntry> entries;  // where each blob lies, as the header says
};

zub::Bytes seal_blob(Repo& repo, std::uint8_t open_kind, const Id& id, const zub::Bytes& content) {
  return crypto::seal(repo.keys().data, open_kind, id, encode_blob(content).value()).value();
}

HandPack make_pack(Repo& repo, const std::vector<HandBlob>& blobs, std::optional<std::uint32_t> count = {},
                   std::uint64_t extra_length = 0) {
  HandPack p;
  zub::Bytes header;
  zub::put_le<std::uint32_t>(header, count.value_or(static_cast<std::uint32_t>(blobs.size())));
  for (const auto& b : blobs) {
    const Id id = b.id.value_or(crypto::keyed_digest(repo.keys().id, b.content));
    const std::uint8_t open_kind = b.kind == 2 ? 2 : 1;
    const zub::Bytes sealed = seal_blob(repo, open_kind, id, b.content);
    IndexEntry e{id, Location{{}, p.file.size(), static_cast<std::uint32_t>(sealed.size()), open_kind}};
    p.file.insert(p.file.end(), sealed.begin(), sealed.end());
    header.push_back(b.kind);
    header.insert(header.end(), id.begin(), id.end());
    zub::put_le<std::uint64_t>(header, e.location.offset);
    zub::put_le<std::uint32_t>(header, static_cast<std::uint32_t>(e.location.length + extra_length));
    p.entries.push_back(e);
  }
  const zub::Bytes sealed =
      crypto::seal(repo.keys().data, crypto::kPackHeader, zub::as_bytes(crypto::kPackHeaderLabel), header).value();
  p.file.insert(p.file.end(), sealed.begin(), sealed.end());
  zub::put_le<std::uint32_t>(p.file, static_cast<std::uint32_t>(sealed.size()));
  return p;
}

// Stores `file` under its hash, the way the pack writer names packs.
Id store(Repo& repo, const zub::Bytes& file) {
  const Id id = zub::blake3::hash(file);
  EXPECT_TRUE(repo.storage().put(pack_path(id), file).ok());
  return id;
}

LocationMap index_of(const Id& pack, const std::vector<IndexEntry>& entries) {
  LocationMap map;
  for (auto e : entries) {
    e.location.pack = pack;
    merge_location(map, e.id, e.location, {});
  }
  return map;
}

struct VerifyPack : ::testing::Test {
  RepoPlace place;
  Repo repo = place.create();
  std::string expect(const Id& pack, const LocationMap& index, std::uint64_t n = 0) {
    const auto r = verify_pack(repo, pack, index);
    if (r.ok()) {
      EXPECT_EQ(*r, n);
      return "ok";
    }
    return r.error().message();
  }
};

TEST_F(VerifyPack, SmallFilesAndTrailers) {
  const zub::Bytes three = {1, 2, 3};
  const Id a = store(repo, three);
  EXPECT_EQ(expect(a, {}), fmt::format("pack {} is damaged or was modified", short_hex(a)));

  zub::Bytes big_trailer = {9, 9, 9, 9, 9, 0xff, 0xff, 0, 0};
  const Id b = store(repo, big_trailer);
  EXPECT_EQ(expect(b, {}), fmt::format("pack {} is damaged or was modified", short_hex(b)));

  const Id absent = testing::id_filled(0x42);
  const auto missing = verify_pack(repo, absent, {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), zub::ErrorKind::NotFound);
  EXPECT_EQ(missing.error().message(), fmt::format("pack {} is missing", short_hex(absent)));

  // a stored file that does not hash to its name
  auto good = make_pack(repo, {{1, {5, 6, 7}}});
  const Id named = zub::blake3::hash(good.file);
  good.file[0] ^= 1;
  ASSERT_TRUE(repo.storage().put(pack_path(named), good.file).ok());
  EXPECT_EQ(expect(named, {}), fmt::format("pack {} is damaged or was modified", short_hex(named)));
}

TEST_F(VerifyPack, HeaderCountsAndBlobBounds) {
  // count 0 passes without looking at the body
  auto empty = make_pack(repo, {{1, {1, 2, 3, 4, 5}}}, 0u);
  empty.file[0] ^= 0xff;  // the blob is broken, yet never opened
  EXPECT_EQ(expect(store(repo, empty.file), {}, 0), "ok");

  // a count larger than the entries the header holds
  const auto overcount = make_pack(repo, {{1, {1, 2}}}, 2u);
  EXPECT_EQ(expect(store(repo, overcount.file), {}), "archive metadata is truncated");

  // kind 7 opens as a data blob
  const auto seven = make_pack(repo, {{7, {7, 7, 7}}, {2, {0, 0, 0, 0}}});
  EXPECT_EQ(expect(store(repo, seven.file), {}, 2), "ok");

  // the last blob ends exactly at the body end: passes (above); one byte beyond fails
  const auto beyond = make_pack(repo, {{1, {1, 2, 3}}}, {}, 1);
  const Id id = store(repo, beyond.file);
  EXPECT_EQ(expect(id, {}), fmt::format("pack {} is damaged or was modified", short_hex(id)));
}

TEST_F(VerifyPack, BrokenHeaderAndBlob) {
  auto header = make_pack(repo, {{1, {1, 2, 3}}});
  header.file[header.file.size() - 10] ^= 1;
  const Id h = store(repo, header.file);
  EXPECT_EQ(expect(h, {}),
            fmt::format("pack {}: pack header failed authentication: modified or damaged", short_hex(h)));

  auto blob = make_pack(repo, {{1, {1, 2, 3}}});
  blob.file[30] ^= 1;
  const Id b = store(repo, blob.file);
  EXPECT_EQ(expect(b, {}).rfind(fmt::format("pack {}: ", short_hex(b)), 0), 0u);

  // sealed and listed under an id its content does not hash to
  const Id fake = testing::id_filled(0x11);
  const auto wrong = make_pack(repo, {{1, {4, 4, 4}, fake}});
  const Id w = store(repo, wrong.file);
  EXPECT_EQ(expect(w, {}), fmt::format("blob {} in pack {} is damaged or was modified", short_hex(fake), short_hex(w)));
}

TEST_F(VerifyPack, IndexPlacement) {
  const auto p = make_pack(repo, {{1, {1, 2, 3}}, {1, {4, 5, 6, 7}}});
  const Id pack = store(repo, p.file);
  EXPECT_EQ(expect(pack, index_of(pack, p.entries), 2), "ok");

  auto elsewhere = index_of(testing::id_filled(0x33), p.entries);
  EXPECT_EQ(expect(pack, elsewhere, 2), "ok");

  auto shifted = p.entries;
  shifted[1].location.offset += 1;
  EXPECT_EQ(expect(pack, index_of(pack, shifted)),
            fmt::format("index entry for blob {} is damaged or was modified", short_hex(p.entries[1].id)));

  auto longer = p.entries;
  longer[0].location.length += 1;
  EXPECT_EQ(expect(pack, index_of(pack, longer)),
            fmt::format("index entry for blob {} is damaged or was modified", short_hex(p.entries[0].id)));
}

// An empty folder's tree and a file of four zero bytes have one id. An index
// that names the data kind at the tree's place is wrong and is reported.
TEST_F(VerifyPack, SharedIdOfTheOtherKind) {
  const zub::Bytes zeros = {0, 0, 0, 0};
  const auto p = make_pack(repo, {{2, zeros}, {1, zeros}});
  ASSERT_EQ(p.entries[0].id, p.entries[1].id);
  const Id pack = store(repo, p.file);
  EXPECT_EQ(expect(pack, index_of(pack, p.entries), 2), "ok");

  auto tree_only = make_pack(repo, {{2, zeros}});
  const Id tp = store(repo, tree_only.file);
  auto wrong = tree_only.entries;
  wrong[0].location.kind = 1;  // (kind 1, X) at the place of the tree blob X
  EXPECT_EQ(expect(tp, index_of(tp, wrong)),
            fmt::format("index entry for blob {} is damaged or was modified", short_hex(wrong[0].id)));
}

}  // namespace
}  // namespace backup::repo
