// The small files that `zub backup` keeps per repository on this computer, in
// one state folder:
//   backup-<repository id hex>    40 bytes: key check (32), then the highest
//                                 snapshot sequence number seen (u64 LE)
//   verified-<repository id hex>  16 bytes: sequence number (u64 LE), then the
//                                 Unix seconds it was recorded at (i64 LE)
//   drill-<repository id hex>     one line "{seq} {time} {full|sample} {files} {bytes}"
// A file of another length or shape counts as absent. Every writer goes
// through write_state_file: a temporary file beside the target, synchronised,
// renamed over it, and the folder synchronised, so a crash leaves the old file
// or the new one, never a short one.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "backup/repo/id.h"
#include "util/bytes.h"
#include "util/error.h"

namespace backup::repo {

// The folder: $ZUB_STATE_DIR when set (whatever its value, empty included),
// else $HOME/.local/state/zub, else none.
std::optional<std::string> state_dir();

// `folder` joined with "{kind}-{hex id}" ("backup", "verified", "drill"); an
// empty folder gives the bare name (the working folder).
std::string state_file_path(const std::string& folder, std::string_view kind, const Id& repo_id);

// Writes `bytes` as the whole file at `path`, creating missing parent folders
// (default permissions). A failure leaves the old file as it was.
zub::Result<void> write_state_file(const std::string& path, zub::ByteView bytes);

// The whole file, or nothing when it cannot be read.
std::optional<zub::Bytes> read_state_file(const std::string& path);

// The local state record.
struct Remembered {
  std::array<std::uint8_t, 32> key_check{};
  std::uint64_t seq = 0;
};
std::optional<Remembered> decode_remembered(zub::ByteView bytes);
zub::Bytes encode_remembered(const Remembered& r);

// The verified-state record: (sequence number, Unix seconds).
std::optional<std::pair<std::uint64_t, std::int64_t>> decode_verified(zub::ByteView bytes);

namespace drill {

// The last clean restore drill recorded on this computer.
struct LastDrill {
  std::uint64_t seq = 0;
  std::int64_t time = 0;
  bool full = false;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  bool operator==(const LastDrill&) const = default;
};

// Words split at white space: seq (u64, optional "+"), time (i64, optional
// sign), "full" or any other word (a sample), files, bytes; words after the
// fifth are ignored. Nothing for a missing or malformed word or text that is
// not UTF-8.
std::optional<LastDrill> decode_last_drill(std::string_view text);

}  // namespace drill

}  // namespace backup::repo
