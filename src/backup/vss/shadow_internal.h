// The path rule of Shadow::create, for tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace backup::vss::internal {

// A drive-letter path split into its volume root ("C:\") and the path within
// the volume (backslashes, no leading separator).
struct DrivePath {
  std::string volume_root;
  std::string within;
  bool operator==(const DrivePath&) const = default;
};

// `text` (the source as text) without a leading "\\?\" when it is a
// drive-letter path; nothing for a UNC path, a path beginning with two
// backslashes, or one that does not begin with an ASCII letter and a colon.
std::optional<DrivePath> drive_path(std::string_view text);

}  // namespace backup::vss::internal
