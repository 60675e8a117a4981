// ZUCM: the context-mixing block codec, behind four plain functions.
//
// Buffers are the caller's, given as pointer and length; nothing here allocates
// on the caller's behalf beyond the model itself. Every function is safe to call
// from several threads at once. Return codes:
//    0 success (the output length has been written)
//   -1 not a ZUCM stream        -2 damaged stream (CRC or short stored payload)
//   -3 model allocation failed  -4 output buffer too small / raw size >= 4 GiB
//   -5 unusable arguments
#pragma once

#include <cstdint>

extern "C" {

// Largest stream that compressing n bytes can produce: n + 20.
std::uint64_t zub_cm_bound(std::uint64_t n);

// Compresses src into dst at the given memory level (1..9).
int zub_cm_compress(const std::uint8_t* src, std::uint64_t src_len, std::uint8_t* dst,
                    std::uint64_t dst_cap, std::uint64_t* dst_len, int level);

// Reads the header only and stores the announced raw size, unchecked.
int zub_cm_decompressed_size(const std::uint8_t* src, std::uint64_t src_len, std::uint64_t* size);

// Decodes a whole stream into dst.
int zub_cm_decompress(const std::uint8_t* src, std::uint64_t src_len, std::uint8_t* dst,
                      std::uint64_t dst_cap, std::uint64_t* dst_len);

}
