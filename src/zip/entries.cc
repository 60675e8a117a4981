/*
 * Turns one archive file entry into the writer's facts and into what it must read back as. Both go
 * through zip_kind, so regular files, hard links and any other kind become ZIP files.
 */
#include "zip/entries.h"

namespace zip {

namespace {

std::uint8_t zip_kind(std::uint8_t kind) {
  if (kind == format::kFolder) return kFolder;
  if (kind == format::kSymlink) return kSymlink;
  return kFile;
}

}  // namespace

EntryInfo entry_info(const format::FileEntry& entry) {
  EntryInfo info;
  info.kind = zip_kind(entry.kind);
  info.zip_name = info.kind == kFolder ? folder_name(entry.name) : entry.name;
  info.has_mode = entry.mode != format::kNoMode;
  // Masking with 0777 drops the setuid, setgid and sticky bits, so a recorded 04755 is written as
  // 0755.
  info.mode = info.has_mode ? entry.mode & 0777 : 0;
  info.seconds = entry.mtime;
  info.nanos = entry.nanos;
  return info;
}

Expected expected_for(const format::FileEntry& entry) {
  switch (zip_kind(entry.kind)) {
    case kFolder: return expected_folder(entry.name);
    case kSymlink: return expected_symlink(entry.name, entry.link);
    default: return expected_file(entry.name, entry.digest);
  }
}

}  // namespace zip
