/*
 * Checks a file's first bytes against fixed signatures through starts_with, which fails on any
 * input shorter than the prefix, so no rule reads past the end. For an MZ file it follows the
 * 32-bit offset at byte 60 to the PE header and reads the machine field there.
 */
#include "transform/detect.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>

namespace transform {
namespace {

// The length test runs first, so std::equal never reads past the end of data.
bool starts_with(zub::ByteView data, std::initializer_list<std::uint8_t> prefix) {
  return data.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), data.begin());
}

}  // namespace

bool has_jpeg_signature(zub::ByteView data) { return starts_with(data, {0xFF, 0xD8, 0xFF}); }

bool may_contain_deflate(zub::ByteView data) {
  return starts_with(data, {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A}) ||
         starts_with(data, {0x50, 0x4B, 0x03, 0x04}) || starts_with(data, {0x1F, 0x8B}) ||
         starts_with(data, {'%', 'P', 'D', 'F'});
}

bool is_x86_executable(zub::ByteView data) {
  if (starts_with(data, {0x7F, 'E', 'L', 'F'})) {
    // an ELF that fails here is not looked at as MZ
    if (data.size() < 20 || data[5] != 1) return false;
    const auto machine = zub::load_le<std::uint16_t>(data.data() + 18);
    return machine == 3 || machine == 62;  // EM_386, EM_X86_64
  }
  if (starts_with(data, {'M', 'Z'}) && data.size() >= 64) {
    // Widened to 64 bits, p + 6 cannot wrap even for an offset of 0xFFFFFFFF. The 6 bytes are the
    // signature plus the machine field, so in a 128-byte file an offset of 122 passes and 123
    // fails.
    const std::uint64_t p = zub::load_le<std::uint32_t>(data.data() + 60);
    if (p + 6 > data.size()) return false;
    if (!starts_with(data.subspan(p), {'P', 'E', 0, 0})) return false;
    const auto machine = zub::load_le<std::uint16_t>(data.data() + p + 4);
    return machine == 0x14C || machine == 0x8664;  // IMAGE_FILE_MACHINE_I386, _AMD64
  }
  return false;
}

}  // namespace transform
