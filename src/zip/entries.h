// How an archive entry of the export list becomes a ZIP entry, and what it
// must read back as. Folders, symbolic links and regular files (hard links
// already turned into copies) only.
#pragma once

#include "format/file_entry.h"
#include "zip/read_back.h"
#include "zip/writer.h"

namespace zip {

// The writer's facts of an entry: a folder's name in its ZIP form, the mode
// present unless the archive recorded none, the modification time.
EntryInfo entry_info(const format::FileEntry& entry);

// What the entry must read back as: a folder as empty content under its ZIP
// name, a symbolic link as its target's bytes, a file as its recorded digest.
Expected expected_for(const format::FileEntry& entry);

}  // namespace zip
