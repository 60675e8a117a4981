// The checks that run before an extraction or a restore writes anything: that
// the destination does not fold together names differing only in letter case,
// that no output exists already, and that the file system has room.
//
// The only thing written is a short-lived probe file (".zub-case-probe-{pid}-{n}")
// in the destination or its nearest existing ancestor, removed within the call;
// a failed check leaves the destination as it was, and a destination that does
// not exist is not created. Runs on the calling thread; the probe name carries
// the process id, so processes probing the same folder do not collide.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "format/file_entry.h"
#include "util/error.h"

namespace preflight {

// Nothing, or the first failing check's error: letter-case collisions (invalid
// input), existing outputs (already exists) or too little free space (storage
// full). Checks whose facts cannot be read (no current folder, no probe file,
// unknown free space) are skipped silently.
zub::Result<void> check(std::span<const format::FileEntry> entries, const std::string& destination);

// Bytes available to unprivileged users on the file system of `folder`, or
// nothing when the query fails (a NUL byte in the path included).
std::optional<std::uint64_t> free_space(const std::string& folder);

// The error of a failed check: the header, then the first five items each on
// a new line after two blanks, then "\n  ... and {} more" when `total` is above 5.
zub::Error fail(zub::ErrorKind kind, const std::string& header, std::span<const std::string> items,
                std::size_t total);

// The names of the entries (folders excepted) whose output path under the
// destination exists in any form, a dangling symbolic link included. Names
// that would leave the destination are not looked up: the extraction refuses
// them on its own.
std::vector<std::string> check_existing(std::span<const format::FileEntry> entries, const std::string& destination);

}  // namespace preflight
