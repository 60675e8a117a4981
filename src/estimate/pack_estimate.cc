/*
 * Builds the pack estimate. It picks sample pieces across the sorted non-empty regular files,
 * copies them into a private sample folder and packs that folder for real with one worker. Size
 * and time are then scaled by the ratio of input bytes to sampled bytes. choose_pieces decides the
 * pieces, copy_piece copies them while timing the reads, and sample_name names each copy.
 */
#include <fcntl.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "estimate/clock.h"
#include "estimate/estimate.h"
#include "estimate/work_folder.h"
#include "pack/pipeline.h"

namespace estimate {

namespace {

constexpr std::uint64_t kMiB = 1'048'576;
constexpr std::uint64_t kWholeFileLimit = 4 * kMiB;  // a file this small is sampled whole
constexpr std::uint64_t kBaseMib = 60;

// Memory per parallel worker by mode, in MiB; the estimate multiplies it by the worker count and
// adds the base.
std::uint64_t thread_mib(pack::Mode mode) {
  switch (mode) {
    case pack::kFast: return 30;
    case pack::kBalanced: return 400;
    case pack::kSmart: return 400;
    default: return 420;
  }
}

// Balanced and every mode from max up are credited 80% of a thread per worker; the others get full
// credit.
double thread_efficiency(pack::Mode mode) { return mode == pack::kBalanced || mode >= pack::kMax ? 0.8 : 1.0; }

// Mirrors the low seven bits: reverse7(1) is 64 and reverse7(3) is 96, so successive probes keep
// halving the gaps across the input.
unsigned reverse7(unsigned k) {
  unsigned r = 0;
  for (int i = 0; i < 7; ++i) r |= ((k >> i) & 1u) << (6 - i);
  return r;
}

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Copies one piece into the sample folder; returns the bytes read.
zub::Result<std::uint64_t> copy_piece(const pack::InputFile& source, const Piece& piece, int sample_dir,
                                      const std::string& name, double& read_secs) {
  auto& os = zub::platform::current();
  zub::Bytes buf(static_cast<std::size_t>(piece.length));
  const auto start = clock_now();
  const int fd = ZUB_TRY(os.open(source.path, O_RDONLY | O_CLOEXEC));
  const zub::platform::File in(fd);
  // one read, as the pipeline's first read of that range would be
  const std::size_t got = ZUB_TRY(os.pread(in.fd(), buf, piece.offset));
  read_secs += seconds_since(start);
  zub::platform::File out = ZUB_TRY(create_private_file(sample_dir, name));
  ZUB_TRY(out.write_all(zub::ByteView(buf).first(got)));
  // The explicit close lets a failed close return an error.
  ZUB_TRY(out.close());
  return static_cast<std::uint64_t>(got);
}

}  // namespace

std::uint64_t sample_budget(pack::Mode mode) {
  switch (mode) {
    case pack::kFast: return 32 * kMiB;
    case pack::kBalanced: return 12 * kMiB;
    case pack::kSmart: return 16 * kMiB;
    default: return 8 * kMiB;
  }
}

std::vector<Piece> choose_pieces(const std::vector<std::uint64_t>& sizes, std::uint64_t budget) {
  std::vector<Piece> pieces;
  std::uint64_t bytes = 0;
  std::vector<std::uint64_t> starts;
  starts.reserve(sizes.size());
  for (const auto s : sizes) starts.push_back(bytes), bytes += s;
  // If everything fits, each file is taken whole from offset 0.
  if (bytes <= budget) {
    for (std::size_t i = 0; i < sizes.size(); ++i) pieces.push_back({i, 0, sizes[i]});
    return pieces;
  }
  std::uint64_t chosen = 0;
  for (unsigned k = 0; k < 64; ++k) {
    // OR-ing in 1 keeps the numerator odd, so the 64 probes fall on distinct odd 128ths of the
    // input.
    const unsigned r = reverse7(k) | 1u;
    // 128-bit product: exact for any total
    const auto pos = static_cast<std::uint64_t>(static_cast<unsigned __int128>(bytes) * r / 128);
    const std::size_t file =
        static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), pos) - starts.begin()) - 1;
    const std::uint64_t size = sizes[file];
    Piece p{file, 0, size};
    if (size > kWholeFileLimit) {
      // The offset is aligned down to a MiB and clamped so the piece stays inside the file; for
      // example, 50.78 MiB into a 100 MiB file gives offset 50 MiB.
      p.offset = std::min(pos - starts[file], size - kMiB) / kMiB * kMiB;
      p.length = kMiB;
    }
    const bool seen = std::any_of(pieces.begin(), pieces.end(),
                                  [&](const Piece& q) { return q.file == p.file && q.offset == p.offset; });
    // continue, not break: a whole small file that no longer fits is skipped, while later 1 MiB
    // pieces can still fill the budget.
    if (seen || chosen + p.length > budget) continue;
    chosen += p.length;
    pieces.push_back(p);
  }
  return pieces;
}

std::string sample_name(std::size_t index, const std::string& source_path) {
  std::string name = fmt::format("{:04}", index);
  const std::size_t slash = source_path.rfind('/');
  const std::string_view base =
      std::string_view(source_path).substr(slash == std::string::npos ? 0 : slash + 1);
  const std::size_t dot = base.rfind('.');
  // a leading dot starts a hidden name, not an extension
  if (dot == std::string_view::npos || dot == 0) return name;
  const std::string_view ext = base.substr(dot + 1);
  // For example, "x.ta-r" and a nine-character extension both fall back to the bare number.
  if (ext.empty() || ext.size() > 8 || !std::all_of(ext.begin(), ext.end(), is_ascii_alnum)) return name;
  name += '.';
  name += ext;
  return name;
}

zub::Result<PackEstimate> estimate_pack(const std::vector<pack::InputFile>& inputs, const pack::Options& options) {
  PackEstimate e;
  e.threads = options.threads;
  e.mode = options.mode;
  std::vector<const pack::InputFile*> files;
  for (const auto& in : inputs)
    if (in.kind == 0 && in.size > 0) files.push_back(&in), e.bytes += in.size;
  e.files = files.size();
  // Returning here means no work folder is created on disk.
  if (files.empty()) {
    e.mem_mib = kBaseMib;
    e.whole = true;
    return e;
  }
  // A stable sort by name keeps the walk order for equal names; the piece file indices refer to
  // this order.
  std::stable_sort(files.begin(), files.end(),
                   [](const pack::InputFile* a, const pack::InputFile* b) { return a->name < b->name; });

  auto& os = zub::platform::current();
  const WorkFolder work = ZUB_TRY(WorkFolder::create("zub-estimate-"));
  const std::string sample_dir = work.path() + "/s";
  ZUB_TRY(os.mkdir(sample_dir, 0700));
  // The folder's descriptor lets sample files be created relative to it, and O_NOFOLLOW refuses a
  // symlink put in place of s.
  const int sample_fd = ZUB_TRY(os.open(sample_dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  const zub::platform::File sample(sample_fd);

  std::vector<std::uint64_t> sizes;
  sizes.reserve(files.size());
  for (const auto* f : files) sizes.push_back(f->size);
  const std::vector<Piece> pieces = choose_pieces(sizes, sample_budget(options.mode));
  std::uint64_t read = 0;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const pack::InputFile& source = *files[pieces[i].file];
    read += ZUB_TRY(copy_piece(source, pieces[i], sample.fd(), sample_name(i, source.path), e.read_secs));
  }
  e.sample_files = pieces.size();
  // At least 1, so the scale ratio below stays finite.
  e.sampled_bytes = std::max<std::uint64_t>(read, 1);

  const std::vector<pack::InputFile> sample_inputs = ZUB_TRY(pack::collect(sample_dir));
  pack::Options sample_options = options;
  // The sample runs on one worker; the scaling below divides by the real parallelism.
  sample_options.threads = 1;
  sample_options.quiet = true;
  const auto start = clock_now();
  const pack::PackStats stats = ZUB_TRY(pack::pack_to_file(sample_inputs, sample_options, work.path() + "/sample.zub"));
  e.sample_secs = seconds_since(start);

  const double ratio = static_cast<double>(e.bytes) / static_cast<double>(e.sampled_bytes);
  // Expected block count, at least 1, plus 2; parallelism cannot exceed it.
  const std::uint64_t blocks = std::max<std::uint64_t>(e.bytes / std::max<std::uint64_t>(options.block_size, 1), 1) + 2;
  const std::uint64_t p = std::max<std::uint64_t>(std::min<std::uint64_t>(blocks, options.threads), 1);
  e.size = static_cast<std::uint64_t>(ratio * static_cast<double>(stats.archive_size));
  // The slower of compression spread over p workers and reading the full input; for example, ratio
  // 4, sample 2 s, read 0.5 s, p 3 and efficiency 1 give max(8/3, 2) = 2.67 s.
  e.secs = std::max(ratio * e.sample_secs / (thread_efficiency(options.mode) * static_cast<double>(p)),
                    ratio * e.read_secs);
  e.mem_mib = thread_mib(options.mode) * p + kBaseMib;
  // Whole when every input byte was read into the sample.
  e.whole = e.sampled_bytes >= e.bytes;
  e.disk_bound = options.mode == pack::kFast || options.mode == pack::kSmart;
  return e;
}

}  // namespace estimate
