/*
 * Deep-checks one stored pack. It reads the whole file, uses the 4-byte trailer to find the sealed
 * header, and opens the header. It then walks each 45-byte header entry in order: it bounds-checks
 * the blob against the body, opens it under its kind and id, decodes it, and compares its keyed
 * hash with the id. Last, `check_index` compares the shared `LocationMap` against where the header
 * says the blob lies. The first failure ends the walk, so later entries go unchecked.
 */
#include "backup/repo/verify_pack.h"

#include <fmt/format.h>

#include "backup/crypto/envelope.h"
#include "backup/crypto/format_constants.h"
#include "backup/crypto/hash.h"
#include "backup/repo/blob_payload.h"
#include "backup/repo/objects.h"

namespace backup::repo {

namespace {

// One header entry is 1 kind byte, a 32-byte id at +1, an 8-byte offset at +33 and a 4-byte length
// at +41: 1 + 32 + 8 + 4 = 45.
constexpr std::size_t kHeaderEntry = 45;

zub::Error open_failed(const Id& pack, const crypto::CryptoError& e) {
  return zub::Error::invalid_data(fmt::format("pack {}: {}", short_hex(pack), crypto::to_error(e).message()));
}

// The index must not place this blob elsewhere in this pack, nor the other
// kind of its id at this very place (a tree and a file may share an id).
zub::Result<void> check_index(const LocationMap& index, const Id& pack, const Id& id, std::uint8_t kind,
                              std::uint64_t offset, std::uint32_t length) {
  const auto mismatch = [&] { return damaged(fmt::format("index entry for blob {}", short_hex(id))); };
  if (const auto it = index.find(BlobKey{kind, id}); it != index.end()) {
    const Location& at = it->second;
    // An entry placing the blob in a different pack is accepted; only a disagreeing place within
    // this same pack counts as a mismatch.
    if (at.pack == pack && (at.offset != offset || at.length != length)) return mismatch();
  }
  // Every kind other than tree maps to data here, so a blob opened as data is looked up against
  // tree entries and the other way round.
  const std::uint8_t other = kind == crypto::kTreeBlob ? crypto::kDataBlob : crypto::kTreeBlob;
  if (const auto it = index.find(BlobKey{other, id}); it != index.end()) {
    const Location& at = it->second;
    // Length is not compared here: the other kind starting at the same offset is already enough to
    // be wrong.
    if (at.pack == pack && at.offset == offset) return mismatch();
  }
  return zub::ok();
}

}  // namespace

zub::Result<std::uint64_t> verify_pack(Repo& repo, const Id& pack, const LocationMap& index) {
  // `ZUB_TRY` passes `read_named`'s errors out unchanged, including the not-found case.
  const zub::Bytes file = ZUB_TRY(read_named(repo.storage(), pack_path(pack), "pack"));
  const auto broken = [&] { return damaged(fmt::format("pack {}", short_hex(pack))); };
  if (file.size() < 4) return broken();
  // The last 4 bytes hold the sealed header's length. For example, a 9-byte file ending `ff ff 00
  // 00` gives 65535, which exceeds the 5 bytes before the trailer, so it is reported as damaged.
  const std::uint64_t header_len = zub::load_le<std::uint32_t>(file.data() + file.size() - 4);
  // The comparison is written as a subtraction from `file.size() - 4` (already known to be at
  // least 0) so it cannot wrap; the body is everything before the header.
  if (file.size() - 4 < header_len) return broken();
  const std::uint64_t body_end = file.size() - 4 - header_len;

  const zub::ByteView sealed_header(file.data() + body_end, header_len);
  auto opened_header = crypto::open(repo.keys().data, crypto::kPackHeader,
                                    zub::as_bytes(crypto::kPackHeaderLabel), sealed_header);
  if (!opened_header.ok()) return open_failed(pack, opened_header.error());
  // zeroed over its capacity when released, on every path
  const crypto::SecretBytes header = std::move(opened_header).value();
  const auto truncated = [] { return zub::Error::invalid_data("archive metadata is truncated"); };
  if (header.size() < 4) return truncated();
  // A count of 0 skips the loop entirely, so the body is never opened and 0 is returned.
  const std::uint64_t count = zub::load_le<std::uint32_t>(header.data());

  for (std::uint64_t i = 0; i < count; ++i) {
    // Computed in 64 bits, so even the largest 32-bit count times 45 cannot overflow.
    const std::uint64_t at = 4 + kHeaderEntry * i;
    // `header.size() < at` is tested first so that `header.size() - at` never wraps; an overstated
    // count therefore fails here rather than reading past the plaintext.
    if (header.size() < at || header.size() - at < kHeaderEntry) return truncated();
    const std::uint8_t* e = header.data() + at;
    const std::uint8_t kind = e[0] == crypto::kTreeBlob ? crypto::kTreeBlob : crypto::kDataBlob;
    Id id;
    std::copy_n(e + 1, 32, id.begin());
    const std::uint64_t offset = zub::load_le<std::uint64_t>(e + 33);
    const std::uint32_t length = zub::load_le<std::uint32_t>(e + 41);
    // The check is ordered to avoid underflow: `offset` must lie within the body and `length` must
    // fit in what remains. A blob ending exactly at `body_end` passes, and one byte further fails.
    if (offset > body_end || body_end - offset < length) return broken();

    auto opened = crypto::open(repo.keys().data, kind, id, zub::ByteView(file.data() + offset, length));
    if (!opened.ok()) return open_failed(pack, opened.error());
    const crypto::SecretBytes payload = std::move(opened).value();
    const zub::Bytes content = ZUB_TRY(decode_blob(zub::ByteView(payload.data(), payload.size())));
    // The id must equal the keyed digest of the decoded content, not of the sealed or encoded
    // bytes.
    if (crypto::keyed_digest(repo.keys().id, content) != id)
      return damaged(fmt::format("blob {} in pack {}", short_hex(id), short_hex(pack)));
    // The index is compared only after the blob itself has proven good, so a bad blob is reported
    // as such and not as an index mismatch.
    ZUB_TRY(check_index(index, pack, id, kind, offset, length));
  }
  return count;
}

}  // namespace backup::repo
