// Output staging: every file zub creates as a result goes through here.
//
// Guarantees: a name read from an archive or a repository never leaves the output
// root; every folder from the root down to an output is a real folder (never a
// symbolic link); an output gets its final name only once it is complete, fully
// synchronised and the name was never there, so an existing file is never
// replaced. Outputs are written to ".zub-restore-{pid}-{n}.tmp" beside the final
// name and then hard-linked to it. No locks; different outputs may be staged from
// different threads at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "staging/buffered_writer.h"
#include "util/error.h"

namespace format {
struct FileEntry;
}

namespace pack {

// `root` with the "/"-separated pieces of `name` appended. An empty, "." or ".."
// piece fails with "unsafe path in archive: {name}" (so do an absolute name and
// one ending in "/"). ":" and "\\" are ordinary characters of a name here and on
// macOS, and are kept. A NUL byte is refused by output_path and by every system
// call ("file name contained an unexpected NUL byte"). With an empty root it is
// a pure check.
zub::Result<std::string> safe_join(const std::string& root, std::string_view name);

// A name that also stays inside the folder it is unpacked into on Windows, for
// the entries of a ZIP file: what safe_join accepts, without "\\" (a separator
// there), NUL or a leading drive letter ("C:"). Fails with "unsafe path in
// archive: {name}".
zub::Result<void> check_portable_name(std::string_view name);

// Creates the root and the folders up to the output's parent (each checked to be
// a real folder) and returns the output's path under the canonical root. Does
// not look at the output path itself.
zub::Result<std::string> output_path(const std::string& root, std::string_view name);

// A staged output, owned by one caller. Destroying one that was not published
// closes and removes its staging file; `target` is never created then.
class PendingOutput {
 public:
  PendingOutput(std::string staging, std::string target, BufferedWriter writer)
      : staging_(std::move(staging)), target_(std::move(target)), writer_(std::move(writer)) {}
  PendingOutput(PendingOutput&& o) noexcept;
  PendingOutput& operator=(PendingOutput&&) = delete;
  PendingOutput(const PendingOutput&) = delete;
  ~PendingOutput();

  const std::string& staging() const { return staging_; }
  const std::string& target() const { return target_; }
  // Present from creation; a caller that takes it out must put a writer over the
  // same staging file back before publishing.
  std::optional<BufferedWriter>& writer() { return writer_; }

  // Writes out the buffer, applies the entry's modification time and permission
  // bits (mode & 0o777) when given, synchronises the file fully, closes it and
  // links it under `target`, which must not exist. On failure the staging file
  // is removed. Consumes the output either way.
  zub::Result<void> publish(const format::FileEntry* entry = nullptr);
  // publish() without the synchronisation of the target's folder, for a caller
  // that synchronises each folder once after all its new names are made.
  zub::Result<void> publish_leaving_folder(const format::FileEntry* entry = nullptr);

  // publish() in two halves, for a caller that makes many outputs durable at
  // once (one sync of their whole file system) before any of them gets its
  // name. close_unsynced writes out the buffer, applies the entry and closes
  // the file, synchronising it on its own only when it lies on another device
  // than `device`; it gives back the file's length. link_synced then links the
  // output under `target`. On failure either removes the staging file.
  zub::Result<std::uint64_t> close_unsynced(const format::FileEntry* entry, dev_t device);
  zub::Result<void> link_synced();

 private:
  void discard();
  // Writes out the buffer and applies the entry: the open file, or an error
  // with the staging file removed.
  zub::Result<zub::platform::File> apply(const format::FileEntry* entry);
  zub::Result<void> link_into_place();

  std::string staging_;
  std::string target_;
  std::optional<BufferedWriter> writer_;
  bool done_ = false;
  bool closed_ = false;  // written, applied and closed by close_unsynced
};

// Stages a new output `name` under `root`: "output already exists" when the
// output path exists in any form. The folders on the way are opened one from
// the other without following a link and the staging file is made in the
// last, so a folder swapped for a link meanwhile is refused, not gone through.
zub::Result<PendingOutput> create_output(const std::string& root, std::string_view name);
// The same, noting in `made` (when given) every folder it created on the way,
// by its name relative to the root, shallowest first; they stay when it fails.
zub::Result<PendingOutput> create_output(const std::string& root, std::string_view name,
                                         std::vector<std::string>* made);

// Source of the staging names' counter values; only uniqueness matters.
extern std::atomic<std::uint64_t> NEXT_OUTPUT;

}  // namespace pack
