// Test helpers: write small ZIPs through the writer the way the export does,
// and run the real readers (unzip, Python's zipfile) on them.
#pragma once

#include <fcntl.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "util/blake3.h"
#include "util/platform.h"
#include "zip/read_back.h"
#include "zip/writer.h"

namespace zip::testing {

struct TestEntry {
  std::string name;  // archive name (a folder's gets its ZIP form on writing)
  std::uint8_t kind = kFile;
  std::string content;  // file bytes, or a symbolic link's target
  std::optional<std::uint32_t> mode;
  std::int64_t seconds = 1'700'000'000;
  std::uint32_t nanos = 0;
};

inline EntryInfo info_of(const TestEntry& e) {
  EntryInfo info;
  info.zip_name = e.kind == kFolder ? folder_name(e.name) : e.name;
  info.kind = e.kind;
  info.has_mode = e.mode.has_value();
  info.mode = e.mode.value_or(0);
  info.seconds = e.seconds;
  info.nanos = e.nanos;
  return info;
}

// Writes one entry as the export does: folders bare, empty files and links
// stored, other files deflated.
inline zub::Result<void> add_entry(ZipWriter& w, const TestEntry& e) {
  if (e.kind == kFolder) return w.add_folder(info_of(e));
  const std::uint16_t method = e.kind == kFile && !e.content.empty() ? kDeflated : kStored;
  auto stream = ZUB_TRY(w.begin(info_of(e), e.content.size(), method));
  ZUB_TRY(stream->write_all(zub::as_bytes(e.content)));
  return w.complete(std::move(stream));
}

inline zub::Result<void> write_zip(const std::string& path, const std::vector<TestEntry>& entries) {
  auto file = ZUB_TRY(zub::platform::File::open(path, O_WRONLY | O_CREAT | O_EXCL, 0644));
  ZipWriter w = ZipWriter::create(std::move(file));
  for (const TestEntry& e : entries) ZUB_TRY(add_entry(w, e));
  auto done = ZUB_TRY(std::move(w).finish());
  return done.close();
}

inline std::vector<Expected> expected_of(const std::vector<TestEntry>& entries) {
  std::vector<Expected> out;
  for (const TestEntry& e : entries) {
    if (e.kind == kFolder) out.push_back(expected_folder(e.name));
    else if (e.kind == kSymlink) out.push_back(expected_symlink(e.name, e.content));
    else out.push_back(expected_file(e.name, zub::blake3::hash(zub::as_bytes(e.content))));
  }
  return out;
}

struct Run {
  int status = -1;
  std::string output;  // standard output and standard error together
};

// Runs a shell command and collects what it prints.
inline Run run(const std::string& command) {
  Run r;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  const int rc = ::pclose(p);
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return r;
}

inline std::string read_text(const std::string& path) {
  auto bytes = zub::platform::read_file(path);
  if (!bytes.ok()) return {};
  return std::string(bytes->begin(), bytes->end());
}

inline void write_text(const std::string& path, std::string_view text) {
  auto file = zub::platform::File::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (file.ok()) (void)file->write_all(zub::as_bytes(text));
}

}  // namespace zip::testing
