/*
 * Looks up compiled-in page files by binary search over the path-sorted table, and inflates one
 * entry's brotli stream while checking it against the recorded size.
 */
#include "embed/embedded.h"

#include <brotli/decode.h>

#include <algorithm>

namespace embed {

// Relies on files() being sorted by path; a near match lands on another entry and fails the
// equality test.
const EmbeddedFile* find(std::string_view path) {
  const auto all = files();
  const auto it = std::lower_bound(all.begin(), all.end(), path,
                                   [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
  return it != all.end() && it->path == path ? &*it : nullptr;
}

zub::Result<std::string> decode(const EmbeddedFile& file) {
  // one byte more than promised, so a longer stream shows up as a size mismatch
  std::string out(file.size + 1, '\0');
  std::size_t n = out.size();
  const auto r = BrotliDecoderDecompress(file.compressed.size(), file.compressed.data(), &n,
                                         reinterpret_cast<std::uint8_t*>(out.data()));
  // With size 10 the buffer holds 11 bytes: an 11-byte stream gives n=11 and fails, and a longer
  // one does not decode into the buffer.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || n != file.size)
    return zub::Error::invalid_data(std::string("embedded file ") + std::string(file.path) + " does not decode");
  out.resize(n);
  return out;
}

}  // namespace embed
