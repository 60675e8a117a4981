// The config object: stored in the clear at the name "config", protected by a
// MAC under the config subkey that can only be checked after unlocking.
//
// Layout (integers little-endian, N bytes in all):
//   0   8  magic "ZUBBKUP1"
//   8   2  version, u16, 1
//   10  8  feature flags, u64, 0
//   18  32 repository id
//   50  4  pack target          54 4 chunk min
//   58  4  chunk avg            62 4 chunk max
//   66  2  slot count S, u16
//   68  .. S times: u16 length L, then L bytes of an encoded slot
//   N-32 32 MAC: BLAKE3 keyed with the config subkey over bytes 0 .. N-32
// The writer puts nothing between the last slot and the MAC; a reader accepts
// bytes there (the MAC covers them).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "backup/crypto/keys.h"
#include "backup/crypto/slot.h"
#include "backup/repo/id.h"
#include "util/bytes.h"
#include "util/error.h"

namespace backup::repo {

// Sizes of a new repository.
inline constexpr std::uint32_t kDefaultPackTarget = 16 * 1024 * 1024;
inline constexpr std::uint32_t kDefaultChunkMin = 256 * 1024;
inline constexpr std::uint32_t kDefaultChunkAvg = 1024 * 1024;
inline constexpr std::uint32_t kDefaultChunkMax = 4 * 1024 * 1024;

using Mac = std::array<std::uint8_t, 32>;

struct DecodedConfig;

struct Config {
  std::vector<crypto::Slot> slots;  // in stored order
  Id repo_id{};
  std::uint32_t pack_target = kDefaultPackTarget;
  std::uint32_t chunk_min = kDefaultChunkMin;
  std::uint32_t chunk_avg = kDefaultChunkAvg;
  std::uint32_t chunk_max = kDefaultChunkMax;

  // The object without its MAC. At most 65,535 slots (a u16 count): more is a
  // fault of the caller.
  zub::Bytes body() const;
  // body() followed by its MAC under keys.config.
  zub::Bytes encode(const crypto::Keys& keys) const;

  // Parses and checks every field but the MAC. Errors, first failing step:
  // short or wrong magic; a field past bytes 8 .. N-32 ("archive metadata is
  // truncated"); version; flags; a slot (its converted CryptoError); then the
  // size ranges ("repository config is damaged or was modified").
  static zub::Result<DecodedConfig> decode(zub::ByteView bytes);

  bool operator==(const Config&) const = default;
};

struct DecodedConfig {
  Config config;
  zub::Bytes body;  // bytes 0 .. N-32, what the MAC covers
  Mac mac{};        // the stored MAC
};

// BLAKE3 keyed with the config subkey over `body`.
Mac config_mac(const crypto::Keys& keys, zub::ByteView body);

// Whether the stored MAC is the one `keys` give (constant time).
bool mac_matches(const DecodedConfig& decoded, const crypto::Keys& keys);

}  // namespace backup::repo
