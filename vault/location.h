// Where a vault lives, as the one text every layer uses for it (the keychain
// account, the name of a bucket vault's local state).
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace zub::vault {

// The prefix refusal.
inline constexpr std::string_view kS3PrefixRefusal =
    "Use a dedicated S3 prefix, for example s3://my-bucket/ai-conversations.";

// Whether a normalised location is a bucket vault ("s3://...", lower case).
bool is_bucket_location(std::string_view location);

// The normalised location.
// - "s3://bucket/prefix" (lower-case scheme): the bucket must match
//   [a-z0-9][a-z0-9.-]{1,61}[a-z0-9] in full (so no user, password or port),
//   with no query, no fragment, no ".." segment and a prefix that is not empty
//   once slashes are stripped from both ends; else kS3PrefixRefusal. Trailing
//   "/" are removed, nothing else changes.
// - Anything else is a folder path ("S3://..." too): a leading "~" (alone or
//   before "/") becomes $HOME, a relative path is made absolute against the
//   current folder, and ".", ".." and symbolic links are resolved as far as
//   the path exists; it need not exist. Fails with the system's text only for
//   a link loop, a path with a NUL byte or an unknown current folder.
Result<std::string> normalize_repo(std::string_view location);

}  // namespace zub::vault
