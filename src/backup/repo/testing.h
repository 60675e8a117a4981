// Sample records for the tests of the repository records and their readers.
#pragma once

#include <vector>

#include "backup/repo/snapshot.h"
#include "backup/repo/tree.h"

namespace backup::repo::testing {

inline Id id_filled(std::uint8_t v) {
  Id id;
  id.fill(v);
  return id;
}

// A file with two chunks, a folder with extras (kind byte 0x81), a symbolic
// link and a hard link, sorted by name.
inline std::vector<TreeEntry> sample_tree() {
  TreeEntry file;
  file.name = "a.txt";
  file.kind = 0;
  file.mode = 0644;
  file.mtime = 1700000000;
  file.mtime_ns = 123456789;
  file.ctime = 1700000001;
  file.ctime_ns = 5;
  file.size = 12345;
  file.digest = id_filled(0xD1);
  file.chunks = {id_filled(0xC1), id_filled(0xC2)};

  TreeEntry folder;
  folder.name = "docs";
  folder.kind = 1;
  folder.mode = 0755;
  folder.mtime = 1600000000;
  folder.subtree = id_filled(0x5B);
  winmeta::Extras x;
  x.attributes = 0x20;
  x.security_descriptor = {1, 0, 4, 0x80, 9, 9};
  winmeta::Stream s;
  s.name = "Zone.Identifier";
  s.size = 26;
  s.digest = id_filled(0xAD);
  s.chunks = {id_filled(0xAC)};
  x.streams.push_back(s);
  folder.extras = x;

  TreeEntry link;
  link.name = "latest";
  link.kind = 2;
  link.mode = 0777;
  link.link = "docs/a.txt";

  TreeEntry hard;
  hard.name = "z-copy.txt";
  hard.kind = 3;
  hard.mode = kNoMode;
  hard.size = 12345;
  hard.link = "a.txt";
  return {file, folder, link, hard};
}

inline Snapshot sample_snapshot(bool with_parent) {
  Snapshot s;
  s.seq = 7;
  s.time = 1765000000;
  s.host = "laptop";
  s.source = "/home/ana/Documents";
  s.tree = id_filled(0x71);
  if (with_parent) s.parent = id_filled(0x9A);
  s.skipped = 3;
  return s;
}

}  // namespace backup::repo::testing
