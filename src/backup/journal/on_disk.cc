/*
 * Builds the on-disk path by appending each plain piece of `relative` to `source`; empty, "." and
 * ".." pieces are dropped rather than resolved.
 */
#include "backup/journal/on_disk.h"

namespace backup::repo::journal_scan {

std::string on_disk(const std::string& source, std::string_view relative) {
  std::string out = source;
  std::size_t i = 0;
  // The `<=` makes the text after the last "/" one more piece. An empty `relative` yields a single
  // empty piece, which is dropped, so the result is `source` unchanged.
  while (i <= relative.size()) {
    std::size_t j = relative.find('/', i);
    if (j == std::string_view::npos) j = relative.size();
    const std::string_view piece = relative.substr(i, j - i);
    if (!piece.empty() && piece != "." && piece != "..") {
      // A "/" is added only when `out` does not already end in one, so "/" + "a" gives "/a", and a
      // source ending in "//" keeps both slashes.
      if (!out.empty() && out.back() != '/') out += '/';
      out += piece;
    }
    i = j + 1;
  }
  return out;
}

}  // namespace backup::repo::journal_scan
