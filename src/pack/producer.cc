#include "pack/producer.h"

#include <fcntl.h>

#include <cstdio>
#include <set>

#include <fmt/core.h>

#include "pack/chunker.h"
#include "pack/model_family.h"
#include "planner/policy.h"
#include "transform/trials.h"
#include "util/blake3.h"
#include "util/platform.h"
#include "util/text.h"
#include "weights/inspect.h"

namespace pack {
namespace {

using zub::Bytes;
using zub::Result;

constexpr std::uint64_t kBatchBytes = 268'435'456;
constexpr std::size_t kReadPiece = 1 << 20;

// One batch file after preparation.
struct Prepared {
  Bytes bytes;  // what is chunked: the kept transform's output, else the file
  std::uint64_t original = 0;
  std::int64_t mtime = 0;
  format::Digest digest{};
  bool executable = false;
  bool png = false;
  std::uint8_t transform = 0;
  bool is_output = false;   // the archive being written: dropped
  bool too_large = false;   // grew past the stream threshold since the walk: streamed
  bool changed = false;     // changed while it was read, twice
};

bool is_png(zub::ByteView b) {
  static const std::uint8_t sig[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  return b.size() >= 8 && std::equal(sig, sig + 8, b.begin());
}

// Reads at most `limit` bytes of an open file, in pieces, never reserving more
// than has arrived (a file may have grown since the walk).
Result<Bytes> read_up_to(const zub::platform::File& file, std::uint64_t limit) {
  Bytes out;
  // the first read is sized by the file's current length (plus the byte that
  // tells it grew), so a small file costs no large zero-filled buffer
  const auto st = ZUB_TRY(file.stat());
  const std::uint64_t first = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0)) + 1;
  while (out.size() < limit) {
    const std::uint64_t piece = out.empty() ? std::min<std::uint64_t>(first, kReadPiece) : kReadPiece;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(piece, limit - out.size()));
    const std::size_t at = out.size();
    out.resize(at + want);
    const std::size_t got = ZUB_TRY(file.read_full(std::span(out).subspan(at, want)));
    out.resize(at + got);
    if (got < want) break;
  }
  return out;
}

// One reading of a batch file: its bytes (at most threshold + 1) and its status
// when opened and once read.
struct Reading {
  Bytes bytes;
  FileStamp opened, read;
  bool is_output = false;
};

Result<Reading> read_once(const InputFile& input, std::uint64_t threshold, std::optional<FileId> output) {
  auto file = ZUB_TRY(zub::platform::File::open(input.path, O_RDONLY | O_CLOEXEC));
  Reading r;
  const auto st = ZUB_TRY(file.stat());
  if (output && *output == FileId{st.st_dev, st.st_ino}) {
    r.is_output = true;
    return r;
  }
  r.opened = stamp_of(st);
  // one byte past the threshold tells a file that grew too large to hold whole
  r.bytes = ZUB_TRY(read_up_to(file, threshold + 1));
  r.read = stamp_of(ZUB_TRY(file.stat()));
  return r;
}

Result<Prepared> prepare(const InputFile& input, bool transforms, std::uint64_t threshold,
                         std::optional<FileId> output) {
  Prepared p;
  Reading r = ZUB_TRY(read_once(input, threshold, output));
  if (r.is_output) {
    p.is_output = true;
    return p;
  }
  // A file that changed since the walk is read once more; a second reading during
  // which it changed again is kept, with a warning (a file being written cannot
  // be waited for).
  if (r.bytes.size() <= threshold && r.read != stamp_of(input)) {
    Bytes().swap(r.bytes);
    r = ZUB_TRY(read_once(input, threshold, output));
    if (r.is_output) {
      p.is_output = true;
      return p;
    }
    p.changed = r.read != r.opened;
  }
  p.bytes = std::move(r.bytes);
  if (p.bytes.size() > threshold) {
    p.too_large = true;
    Bytes().swap(p.bytes);
    return p;
  }
  p.mtime = r.read.mtime;
  p.original = p.bytes.size();
  p.digest = zub::blake3::hash(p.bytes);
  p.executable = looks_executable(p.bytes);
  p.png = is_png(p.bytes);
  if (transforms) {
    auto trials = transform::trials(p.bytes);
    if (!trials.empty() && trials.back().stored) {
      p.bytes = std::move(*trials.back().stored);
      p.transform = trials.back().id;
    }
  }
  return p;
}

// Whether the file still holds exactly the base entry's content, read in pieces.
Result<bool> unchanged(const InputFile& input, const format::FileEntry& base, std::optional<FileId> output,
                       bool& is_output) {
  auto file = ZUB_TRY(zub::platform::File::open(input.path, O_RDONLY | O_CLOEXEC));
  if (output) {
    const auto st = ZUB_TRY(file.stat());
    if (*output == FileId{st.st_dev, st.st_ino}) {
      is_output = true;
      return false;
    }
  }
  zub::blake3::Hasher hasher;
  Bytes buf(kReadPiece);
  std::uint64_t total = 0;
  while (true) {
    const std::size_t got = ZUB_TRY(file.read_full(buf));
    hasher.update(zub::ByteView(buf).first(got));
    total += got;
    if (total > base.size) return false;
    if (got < buf.size()) break;
  }
  return total == base.size && hasher.finalize() == base.digest;
}

class Producer {
 public:
  Producer(const Options& options, Builder builder, std::optional<FileId> output)
      : options_(options), builder_(std::move(builder)), output_(output) {
    transforms_ = options.transforms && options.mode != kFast;
    batch_files_ = std::max<std::size_t>(2 * options.threads, 4);
  }

  Result<void> run(const std::vector<InputFile>& inputs, const std::map<std::string, format::FileEntry>& base) {
    const std::size_t n = inputs.size();
    for (std::size_t i = 0; i < n; ++i) {
      const InputFile& in = inputs[i];
      if (in.kind != format::kRegular) {
        ZUB_TRY(flush_batch());
        add_other(in);
        continue;
      }
      bool reused = false;
      if (!base.empty()) reused = ZUB_TRY(try_reuse(in, base));
      if (reused) {
      } else if (options_.model_family && weights::has_model_extension(in.path)) {
        ZUB_TRY(flush_batch());
        auto packed = pack_model(builder_, in, options_.stream_piece, output_);
        if (!packed.ok()) return named(in, std::move(packed).take_error());
        if (!*packed) dropped_.insert(in.name);
      } else {
        ZUB_TRY(stream_or_batch(in));
      }
      if (!options_.quiet) {
        fmt::print(stderr, "\r  reading file {}/{}", i + 1, n);
        progress_shown_ = true;
      }
    }
    ZUB_TRY(flush_batch());
    if (n != 0) std::fputs("\n", stderr);
    for (std::uint8_t k = 0; k < kKinds; ++k) ZUB_TRY(builder_.seal(k));
    return zub::ok();
  }

  Produced finish() && { return {std::move(builder_.chunks), std::move(builder_.entries), builder_.stats}; }

 private:
  Result<void> stream_or_batch(const InputFile& in) {
    if (in.size > options_.stream_threshold) {
      ZUB_TRY(flush_batch());
      return streamed(in);
    }
    batch_.push_back(&in);
    batch_bytes_ += in.size;
    if (batch_.size() >= batch_files_ || batch_bytes_ >= kBatchBytes) ZUB_TRY(flush_batch());
    return zub::ok();
  }

  // Streamed like a batch file is read: once more when the file changed since
  // the walk. The chunks of a first, torn reading stay in their blocks unused.
  Result<void> streamed(const InputFile& in) {
    auto r = ZUB_TRY(builder_.read_streamed(in, options_.stream_piece, output_));
    bool changed = false;
    if (r && r->read != stamp_of(in)) {
      r = ZUB_TRY(builder_.read_streamed(in, options_.stream_piece, output_));
      changed = r && r->read != r->opened;
    }
    if (!r) {
      dropped_.insert(in.name);
      return zub::ok();
    }
    if (changed) warn_changed(in);
    builder_.push_file(in, r->size, r->mtime_seconds, r->digest, 0, r->size, std::move(r->chunk_ids));
    return zub::ok();
  }

  void warn_changed(const InputFile& in) {
    // the progress line has no line break yet: the warning gets a line of its own
    if (progress_shown_) std::fputs("\n", stderr);
    progress_shown_ = false;
    fmt::print(stderr, "warning: {} changed while it was read; the archived copy may not match any moment of the file\n",
               zub::display_text(in.path));
    builder_.stats.changed_files += 1;
  }

  static zub::Error named(const InputFile& in, zub::Error e) {
    return std::move(e).context(zub::display_text(in.path));
  }

  Result<bool> try_reuse(const InputFile& in, const std::map<std::string, format::FileEntry>& base) {
    const auto it = base.find(in.name);
    if (it == base.end()) return false;
    const format::FileEntry& b = it->second;
    if (b.kind != format::kRegular || b.size != in.size || b.mtime != in.mtime || in.mtime <= 0) return false;
    if (options_.model_family && weights::has_model_extension(in.path)) return false;
    bool is_output = false;
    auto same_r = unchanged(in, b, output_, is_output);
    if (!same_r.ok()) return named(in, std::move(same_r).take_error());
    const bool same = *same_r;
    if (is_output) {
      dropped_.insert(in.name);
      return true;
    }
    if (!same) return false;
    format::FileEntry e = b;
    e.mode = in.mode;
    e.nanos = in.mtime_nanos;
    builder_.stats.files += 1;
    builder_.stats.file_bytes += e.size;
    builder_.stats.unchanged_files += 1;
    builder_.stats.unchanged_bytes += e.size;
    builder_.entries.push_back(std::move(e));
    return true;
  }

  void add_other(const InputFile& in) {
    if (in.kind == format::kHardLink && dropped_.count(in.link)) return;  // named the archive itself
    if (in.kind == format::kFolder) builder_.stats.folders += 1;
    if (in.kind == format::kSymlink) builder_.stats.symlinks += 1;
    if (in.kind == format::kHardLink) builder_.stats.hard_links += 1;
    format::FileEntry e;
    e.name = in.name;
    e.link = in.link;
    e.size = 0;
    e.mtime = in.mtime;
    e.digest = format::empty_digest();
    e.stored = 0;
    e.mode = in.mode;
    e.nanos = in.mtime_nanos;
    e.transform = 0;
    e.kind = in.kind;
    builder_.entries.push_back(std::move(e));
  }

  Result<void> flush_batch() {
    if (batch_.empty()) return zub::ok();
    const bool transforms = transforms_;
    const std::uint64_t threshold = options_.stream_threshold;
    const auto output = output_;
    const std::size_t threads = std::max<std::size_t>(options_.threads, 1);
    if (!group_) group_ = std::make_unique<WorkerGroup>(threads - 1);
    auto results = parallel_map<const InputFile*, Result<Prepared>>(
        batch_, threads, *group_,
        [&](const InputFile* const& in) -> Result<Prepared> {
          try {
            return prepare(*in, transforms, threshold, output);
          } catch (const std::bad_alloc&) {
            return zub::Error::other("out of memory while reading a file");
          }
        });
    for (std::size_t i = 0; i < results.size(); ++i) {
      if (!results[i].ok()) return named(*batch_[i], std::move(results[i]).take_error());
      ZUB_TRY(place(*batch_[i], std::move(*results[i])));
    }
    batch_.clear();
    batch_bytes_ = 0;
    return zub::ok();
  }

  Result<void> place(const InputFile& in, Prepared p) {
    if (p.is_output) {
      dropped_.insert(in.name);
      return zub::ok();
    }
    if (p.too_large) return streamed(in);
    if (p.changed) warn_changed(in);
    auto& st = builder_.stats;
    if (p.transform == 1) {
      st.brindlet_files += 1;
      if (p.bytes.size() > p.original) st.brindlet_growth += p.bytes.size() - p.original;
    }
    if (p.transform == 2) st.jpeg_files += 1;
    if (p.transform == 3) st.bcj_files += 1;
    std::vector<std::uint32_t> ids;
    if (p.transform == 1 && p.png && p.bytes.size() <= kBatchBytes) {
      if (!p.bytes.empty())
        ids.push_back(ZUB_TRY(builder_.add_chunk(zub::blake3::hash(p.bytes), p.bytes.size(), p.bytes,
                                                 KindRule{kKindImage, false, false})));
    } else {
      const KindRule rule{{}, p.executable, p.transform == 1 || p.transform == 2};
      for (const auto& [off, len] : split_chunks(p.bytes)) {
        const zub::ByteView chunk = zub::ByteView(p.bytes).subspan(off, len);
        ids.push_back(ZUB_TRY(builder_.add_chunk(zub::blake3::hash(chunk), len, chunk, rule)));
      }
    }
    builder_.push_file(in, p.original, p.mtime, p.digest, p.transform, p.bytes.size(), std::move(ids));
    return zub::ok();
  }

  const Options& options_;
  Builder builder_;
  std::optional<FileId> output_;
  bool transforms_ = false;
  std::size_t batch_files_ = 4;
  std::vector<const InputFile*> batch_;
  std::unique_ptr<WorkerGroup> group_;  // the batch threads, kept for the run
  std::uint64_t batch_bytes_ = 0;
  std::set<std::string> dropped_;  // names of the archive being written
  bool progress_shown_ = false;    // a progress line without its line break is on screen
};

}  // namespace

Result<Produced> produce(const std::vector<InputFile>& inputs, const Options& options,
                         const std::map<std::string, format::FileEntry>& base_entries, Builder builder,
                         std::optional<FileId> output) {
  Producer p(options, std::move(builder), output);
  ZUB_TRY(p.run(inputs, base_entries));
  return std::move(p).finish();
}

}  // namespace pack
