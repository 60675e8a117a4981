// The page's files, built by Vite from app/ui and compiled into the program
// brotli-compressed (the table is generated at build time by embed_gen).
// Paths begin with "/" and are matched exactly. Everything here is read-only
// and may be used from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "util/error.h"

namespace embed {

struct EmbeddedFile {
  std::string_view path;  // "/index.html", "/assets/index-….js"
  std::string_view type;  // content type, e.g. "text/html"
  std::size_t size;       // bytes once decoded
  std::span<const std::uint8_t> compressed;
};

// Every embedded file, sorted by path.
std::span<const EmbeddedFile> files();

// The file at `path`, or null.
const EmbeddedFile* find(std::string_view path);

// The file's bytes; fails when the stream does not decode to exactly `size`.
zub::Result<std::string> decode(const EmbeddedFile& file);

}  // namespace embed
