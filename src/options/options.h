// The settings and counters of one pack run, and the byte-count text every
// report of the program uses.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pack {

// 0 fast, 1 balanced, 2 smart, 3 max (the default).
using Mode = std::uint8_t;
inline constexpr Mode kFast = 0, kBalanced = 1, kSmart = 2, kMax = 3;

// "fast", "balanced", "smart" or "max"; "max" for anything above 3.
std::string_view mode_name(Mode mode);

// Block kind names in the summary: text, exe, bin, raw, image.
inline constexpr std::array<std::string_view, 5> kKindNames = {"text", "exe", "bin", "raw", "image"};
// Codec names in id order.
inline constexpr std::array<std::string_view, 4> kCodecNames = {"store", "zstd", "lzma2", "cm"};

struct Options {
  std::size_t threads = 1;
  std::uint64_t block_size = 33'554'432;        // 32 MiB; --block N gives N (4..1024) MiB
  std::uint64_t stream_threshold = 67'108'864;  // a larger regular file is streamed
  std::uint64_t stream_piece = 8'388'608;       // piece size of a streamed file
  Mode mode = kMax;
  bool model_family = false;
  bool transforms = true;  // ignored in fast mode
  bool quiet = false;      // the estimate's sample pack: no progress lines

  // The defaults with the thread count for `mode`: `threads` when non-zero (used
  // as given), else the online processors (1 when unknown), capped at 8 in every
  // mode but fast.
  static Options make(Mode mode, std::uint64_t threads);
};

// The block size that `--block mib` asks for: mib clamped to 4..1024, in bytes.
std::uint64_t block_size_from_mib(std::uint64_t mib);

struct PackStats {
  std::uint64_t files = 0;
  std::uint64_t file_bytes = 0;
  std::uint64_t unchanged_files = 0;
  std::uint64_t unchanged_bytes = 0;
  std::uint64_t snapshot = 0;
  std::uint64_t duplicate_bytes = 0;
  std::uint64_t brindlet_files = 0;
  std::uint64_t brindlet_growth = 0;
  std::array<std::uint64_t, 5> raw_by_kind{};
  std::array<std::uint64_t, 5> stored_by_kind{};
  std::uint64_t archive_size = 0;
  std::uint64_t models = 0;
  std::uint64_t xor_delta_bytes = 0;
  std::uint64_t plane_bytes = 0;
  std::uint64_t jpeg_files = 0;
  std::uint64_t bcj_files = 0;
  std::uint64_t folders = 0;
  std::uint64_t symlinks = 0;
  std::uint64_t hard_links = 0;
  std::uint64_t changed_files = 0;  // changed while they were read, twice
  std::array<std::uint8_t, 5> codecs_by_kind{};  // bit c: a block stored with codec c

  // The summary lines of `c` and `a`.
  std::string summary(Mode mode, double seconds) const;
  // Prints summary() on standard output.
  void print(Mode mode, double seconds) const;
};

// "{} B" below 1,024, else one decimal and KB, MB or GB (powers of 1,024).
std::string human(std::uint64_t bytes);

}  // namespace pack
