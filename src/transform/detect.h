// The registry's cheap detect rules: they look only at the first bytes of a file
// (and, for a PE file, at four bytes of its PE header), so files of other kinds
// cost next to nothing.
#pragma once

#include "util/bytes.h"

namespace transform {

// At least 3 bytes and the JPEG start-of-image marker FF D8 FF.
bool has_jpeg_signature(zub::ByteView data);

// A PNG signature, a ZIP local file header, a gzip header or "%PDF" at the start.
bool may_contain_deflate(zub::ByteView data);

// A little-endian ELF for i386 or x86-64, or an MZ file whose PE header names
// i386 or AMD64.
bool is_x86_executable(zub::ByteView data);

}  // namespace transform
