/*
 * Writes and parses the config object laid out in config.h. body serialises the fields in layout
 * order, encode appends a keyed BLAKE3 MAC over that body, and decode parses and range-checks
 * everything but the MAC. decode returns the covered bytes and the stored MAC, so mac_matches can
 * check them once keys are available.
 */
#include "backup/repo/config.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

#include "backup/crypto/hash.h"

namespace backup::repo {
namespace {

constexpr std::string_view kMagic = "ZUBBKUP1";
constexpr std::uint16_t kVersion = 1;
constexpr std::size_t kMacSize = 32;

zub::Result<std::uint16_t> u16(format::Reader& r) {
  const zub::ByteView b = ZUB_TRY(r.take(2));
  return zub::load_le<std::uint16_t>(b.data());
}

// Zero is excluded; for example 128 & 127 is 0, but 96 & 95 is 64.
bool is_power_of_two(std::uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Chunk average a power of two in 64 .. 2^26, minimum at least 64 and strictly below the average,
// maximum strictly above it and at most 2^28, pack target 1 MiB .. 1 GiB. The smallest accepted
// set is min 64, avg 128, max 129.
bool sizes_in_range(const Config& c) {
  return is_power_of_two(c.chunk_avg) && c.chunk_avg >= 64 && c.chunk_avg <= 67108864 && c.chunk_min >= 64 &&
         c.chunk_min < c.chunk_avg && c.chunk_avg < c.chunk_max && c.chunk_max <= 268435456 &&
         c.pack_target >= 1048576 && c.pack_target <= 1073741824;
}

}  // namespace

zub::Bytes Config::body() const {
  if (slots.size() > 0xFFFF) throw std::length_error("a config holds at most 65,535 slots");
  zub::Bytes out(kMagic.begin(), kMagic.end());
  zub::put_le<std::uint16_t>(out, kVersion);
  zub::put_le<std::uint64_t>(out, 0);
  out.insert(out.end(), repo_id.begin(), repo_id.end());
  zub::put_le<std::uint32_t>(out, pack_target);
  zub::put_le<std::uint32_t>(out, chunk_min);
  zub::put_le<std::uint32_t>(out, chunk_avg);
  zub::put_le<std::uint32_t>(out, chunk_max);
  zub::put_le<std::uint16_t>(out, static_cast<std::uint16_t>(slots.size()));
  for (const crypto::Slot& s : slots) {
    const zub::Bytes e = s.encode();
    zub::put_le<std::uint16_t>(out, static_cast<std::uint16_t>(e.size()));
    out.insert(out.end(), e.begin(), e.end());
  }
  return out;
}

Mac config_mac(const crypto::Keys& keys, zub::ByteView body) { return crypto::keyed_digest(keys.config, body); }

zub::Bytes Config::encode(const crypto::Keys& keys) const {
  zub::Bytes out = body();
  const Mac mac = config_mac(keys, out);
  out.insert(out.end(), mac.begin(), mac.end());
  return out;
}

bool mac_matches(const DecodedConfig& d, const crypto::Keys& keys) {
  const Mac expected = config_mac(keys, d.body);
  return crypto::constant_time_equal(expected.data(), d.mac.data(), expected.size());
}

zub::Result<DecodedConfig> Config::decode(zub::ByteView bytes) {
  // 40 bytes is the 8-byte magic plus the 32-byte MAC, so body_size below is at least 8 and the
  // reader can start just after the magic.
  if (bytes.size() < 40 || !std::equal(kMagic.begin(), kMagic.end(), bytes.begin()))
    return zub::Error::invalid_data("not an ZUB backup repository (config has no ZUBBKUP1 header)");
  const std::size_t body_size = bytes.size() - kMacSize;
  // Bounding the reader to the body makes any field or slot that would reach into the last 32
  // bytes fail as truncated.
  format::Reader r(bytes.first(body_size), kMagic.size());

  const std::uint16_t version = ZUB_TRY(u16(r));
  if (version != kVersion)
    return crypto::to_error(
        crypto::CryptoError::unsupported(fmt::format("repository version {}; this zub reads version {}", version, kVersion)));
  const std::uint64_t flags = ZUB_TRY(r.u64());
  if (flags != 0)
    return crypto::to_error(crypto::CryptoError::unsupported(
        fmt::format("repository needs features {:#x} that this zub does not know", flags)));

  DecodedConfig d;
  Config& c = d.config;
  c.repo_id = ZUB_TRY(id_of(r));
  c.pack_target = ZUB_TRY(r.u32());
  c.chunk_min = ZUB_TRY(r.u32());
  c.chunk_avg = ZUB_TRY(r.u32());
  c.chunk_max = ZUB_TRY(r.u32());
  const std::uint16_t count = ZUB_TRY(u16(r));
  // each slot record takes at least its 2-byte length: never reserve more
  c.slots.reserve(std::min<std::size_t>(count, r.remaining() / 2));
  for (std::uint16_t i = 0; i < count; ++i) {
    const std::uint16_t len = ZUB_TRY(u16(r));
    const zub::ByteView slot = ZUB_TRY(r.take(len));
    c.slots.push_back(ZUB_TRY_CRYPTO(crypto::Slot::decode(slot)));
  }
  // Ranges are checked only after every slot has parsed, so a damaged slot is reported before bad
  // sizes.
  if (!sizes_in_range(c)) return damaged("repository config");

  d.body.assign(bytes.begin(), bytes.begin() + body_size);
  std::copy(bytes.begin() + body_size, bytes.end(), d.mac.begin());
  return d;
}

}  // namespace backup::repo
