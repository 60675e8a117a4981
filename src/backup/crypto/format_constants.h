// The fixed texts of the repository format that are ours to choose.
//
// These are PUBLIC, PERMANENT FORMAT CONSTANTS, not secrets and not built-in
// keys: every repository ever written depends on them, they protect nothing by
// being unknown, and changing any byte makes every existing repository
// unreadable. Never "rotate" them. Golden tests pin each one.
#pragma once

#include <string_view>

namespace backup::crypto {

// BLAKE3 derive-key contexts of the four subkeys, key material = master key.
inline constexpr std::string_view kDataSubkeyContext = "zub backup data v1";        // 18 bytes
inline constexpr std::string_view kIdSubkeyContext = "zub backup id v1";            // 16 bytes
inline constexpr std::string_view kConfigSubkeyContext = "zub backup config v1";    // 20 bytes
inline constexpr std::string_view kChunkerSubkeyContext = "zub backup chunker v1";  // 21 bytes
// BLAKE3 derive-key context of the recovery slot's key-encryption key, key
// material = the recovery key.
inline constexpr std::string_view kRecoveryContext = "zub backup recovery v1";      // 22 bytes
// Message of the key check: BLAKE3 keyed with the config subkey over this text.
inline constexpr std::string_view kKeyCheckText = "zub backup key check v1";        // 23 bytes
// Associated-data context of every sealed pack header (envelope kind 3).
inline constexpr std::string_view kPackHeaderLabel = "ZPK1";                        // 4 bytes
// Input of the chunker's gear table: BLAKE3 keyed with the chunker subkey.
inline constexpr std::string_view kGearText = "zub backup gear v1";                 // 18 bytes

static_assert(kDataSubkeyContext.size() == 18);
static_assert(kIdSubkeyContext.size() == 16);
static_assert(kConfigSubkeyContext.size() == 20);
static_assert(kChunkerSubkeyContext.size() == 21);
static_assert(kRecoveryContext.size() == 22);
static_assert(kKeyCheckText.size() == 23);
static_assert(kPackHeaderLabel.size() == 4);
static_assert(kGearText.size() == 18);

}  // namespace backup::crypto
