// Writing the command line's texts to the standard streams, flushed at once so
// that they interleave with the other stream in the order written.
#pragma once

#include <cstdio>
#include <string_view>

namespace backup {

inline void write_to(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}
inline void write_out(std::string_view text) { write_to(stdout, text); }
inline void write_err(std::string_view text) { write_to(stderr, text); }

}  // namespace backup
