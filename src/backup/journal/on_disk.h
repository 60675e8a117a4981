// The path on the disk of an entry that the journal-guided scan names by its
// path relative to the source folder.
#pragma once

#include <string>
#include <string_view>

namespace backup::repo::journal_scan {

// `source` with each piece of `relative` (split at "/") appended as one more
// component, exactly one "/" before each. Empty pieces, "." and ".." are
// skipped, so the result never leaves `source` by a relative piece; the empty
// relative path gives `source` itself. Reads nothing and cannot fail.
std::string on_disk(const std::string& source, std::string_view relative);

}  // namespace backup::repo::journal_scan
