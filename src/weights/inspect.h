// Reading and checking the header of a safetensors model file.
//
// Layout of the file:
//   bytes 0-7        n, u64 little-endian: length of the header text
//   bytes 8 to 8+n   the header text: one JSON object. Each member but
//                    "__metadata__" describes a tensor by "dtype" (a text),
//                    "shape" (an array of dimensions) and "data_offsets"
//                    ([begin, end], relative to the end of the header)
//   the rest         the tensors' raw data, back to back
//
// The header comes from an untrusted file: its length is capped at 16 MiB before
// anything is read, the JSON is read without recursion and refused beyond 64
// levels of nesting or with a repeated key, and the tensors must tile the data
// exactly. Every refusal is an invalid-data error; the pack pipeline then stores
// the file as a plain file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/bytes.h"
#include "util/error.h"
#include "util/platform.h"

namespace weights {

// Whether the last component of `path` has the extension "safetensors" in any
// letter case ("a.SafeTensors" has; ".safetensors" alone has no extension).
bool has_model_extension(std::string_view path);

// What an element type ("dtype") means for packing.
struct ElementType {
  std::uint8_t width;   // bytes per element
  std::uint8_t layout;  // byte-plane layout (weights/layout.h), 0 for none
};

// The element type of a dtype text (compared exactly), or nothing when
// unsupported: BOOL U8 I8 U16 I16 U32 I32 U64 I64 F64 (layout 0), BF16 (1),
// F16 (2), F32 (3).
std::optional<ElementType> element_type(std::string_view dtype);

struct Tensor {
  std::string name;                  // the header member's key
  std::string dtype;
  std::vector<std::uint64_t> shape;  // dimensions
  std::uint64_t start = 0;           // offset of the first byte in the file
  std::uint64_t size = 0;            // data bytes: element count x width
  std::uint8_t layout = 0;           // of the dtype
};

struct Model {
  zub::Bytes header;            // the file's first 8 + n bytes
  std::vector<Tensor> tensors;  // sorted by (start, size); they tile the data
};

// Largest header text accepted.
inline constexpr std::uint64_t kMaxHeaderLength = 16 * 1024 * 1024;
// Most members of the header object.
inline constexpr std::size_t kMaxTensors = 100000;
// Deepest nesting of JSON arrays and objects accepted in a header.
inline constexpr std::size_t kMaxJsonDepth = 64;

// Reads the header of the open file from its start and checks it against the
// file's size. Errors (invalid data, in the order the checks run):
// "invalid safetensors header length", "invalid safetensors header",
// "invalid tensor JSON", "tensor header must be an object", "too many tensors",
// then per tensor in byte order of the names "missing tensor dtype",
// "unsupported tensor dtype", "missing tensor shape", "bad dimension",
// "tensor size overflow", "bad tensor offsets", "bad tensor start",
// "bad tensor end", "tensor lies outside file or disagrees with shape", and
// finally "tensor data overlaps or has holes", "unindexed tensor data"; read and
// metadata errors of the file pass through.
zub::Result<Model> inspect(const zub::platform::File& file);

}  // namespace weights
