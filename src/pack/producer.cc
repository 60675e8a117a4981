#include "pack/producer.h"

#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <future>
#include <memory>
#include <set>

#include <fmt/core.h>

#include "pack/chunker.h"
#include "pack/model_family.h"
#include "pack/shape_cache.h"
#include "planner/policy.h"
#include "transform/trials.h"
#include "util/blake3.h"
#include "util/platform.h"
#include "util/task_pool.h"
#include "util/text.h"
#include "weights/inspect.h"

namespace pack {
namespace {

using zub::Bytes;
using zub::Result;

constexpr std::uint64_t kBatchBytes = 268'435'456;
constexpr std::size_t kReadPiece = 1 << 20;

// One small file after preparation.
struct Prepared {
  std::shared_ptr<const Shape> shape;  // its content's chunked form
  // the stored form the shape was cut from; null when the content's first
  // file is placed already, which put every chunk in the dedup map
  std::shared_ptr<const Bytes> bytes;
  bool first = false;  // the first file of its content: its placing frees the cached bytes
  std::uint64_t original = 0;
  std::int64_t mtime = 0;
  format::Digest digest{};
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

// One reading of a small file: its bytes (at most threshold + 1) and its status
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

// Transforms (when on) and chunks a file's content: a transformed PNG of at
// most the batch bytes is one chunk of an image block, anything else is cut by
// FastCDC, each chunk hashed and given its block kind.
Shaped shape_content(Bytes data, const format::Digest& digest, bool transforms) {
  const std::uint64_t original = data.size();
  const bool executable = looks_executable(data);
  const bool png = is_png(data);
  auto shape = std::make_shared<Shape>();
  if (transforms) {
    auto trials = transform::trials(data);
    if (!trials.empty() && trials.back().stored) {
      data = std::move(*trials.back().stored);
      shape->transform = trials.back().id;
    }
  }
  shape->stored = data.size();
  const bool whole = shape->transform == 1 && png && data.size() <= kBatchBytes;
  if (whole) {
    if (!data.empty()) shape->cuts.emplace_back(0, data.size());
  } else {
    shape->cuts = split_chunks(data);
  }
  shape->digests.reserve(shape->cuts.size());
  shape->kinds.reserve(shape->cuts.size());
  const bool strict = shape->transform == 1 || shape->transform == 2;
  for (const auto& [off, len] : shape->cuts) {
    const zub::ByteView chunk = zub::ByteView(data).subspan(off, len);
    // an untransformed file of one chunk: its digest is the file's
    const bool is_file = shape->transform == 0 && len == original;
    shape->digests.push_back(is_file ? digest : zub::blake3::hash(chunk));
    shape->kinds.push_back(whole ? kKindImage : classify(chunk, executable, strict));
  }
  return {std::move(shape), std::make_shared<const Bytes>(std::move(data))};
}

Result<Prepared> prepare(const InputFile& input, bool transforms, std::uint64_t threshold,
                         std::optional<FileId> output, ShapeCache& cache) {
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
  if (r.bytes.size() > threshold) {
    p.too_large = true;
    return p;
  }
  p.mtime = r.read.mtime;
  p.original = r.bytes.size();
  p.digest = zub::blake3::hash(r.bytes);
  const ShapeCache::Key key{p.digest, p.original};
  Shaped known;
  const bool first = cache.claim(key, known);
  if (!first && known.shape) {
    p.shape = std::move(known.shape);
    p.bytes = std::move(known.bytes);
    return p;
  }
  Shaped made;
  try {
    made = shape_content(std::move(r.bytes), p.digest, transforms);
  } catch (...) {
    if (first) cache.abandon(key);
    throw;
  }
  if (first) cache.publish(key, made);
  p.first = first;
  p.shape = std::move(made.shape);
  p.bytes = std::move(made.bytes);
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
    most_ahead_ = std::max<std::size_t>(4 * options.threads, 8);
  }

  Result<void> run(const std::vector<InputFile>& inputs, const std::map<std::string, format::FileEntry>& base) {
    const std::size_t n = inputs.size();
    for (std::size_t i = 0; i < n; ++i) {
      const InputFile& in = inputs[i];
      if (in.kind != format::kRegular) {
        close_batch();
        ahead_.push_back({&in, {}, {}, 0});  // made in its turn, after the files before it
        ZUB_TRY(place_ready());
        continue;
      }
      ZUB_TRY(regular(in, base));
      ZUB_TRY(place_ready());
      if (!options_.quiet) {
        fmt::print(stderr, "\r  reading file {}/{}", i + 1, n);
        progress_shown_ = true;
      }
    }
    ZUB_TRY(place_all());
    if (n != 0) std::fputs("\n", stderr);
    ZUB_TRY(builder_.seal_all());
    return zub::ok();
  }

  Produced finish() && { return {std::move(builder_.chunks), std::move(builder_.entries), builder_.stats}; }

 private:
  // Small files are prepared in batches, as many as the batch takes (files,
  // bytes): an unchanged file takes its place before the batch still open,
  // which fixes the order of the entries. The preparing itself (read, hash,
  // transform, chunk) runs on the workers ahead of the placing, with no wait
  // at the end of a batch.
  Result<void> regular(const InputFile& in, const std::map<std::string, format::FileEntry>& base) {
    if (!base.empty()) {
      std::optional<format::FileEntry> reused;
      if (ZUB_TRY(try_reuse(in, base, reused))) {
        if (reused) {
          Ahead a{&in, {}, std::move(reused), 0};
          ahead_.insert(ahead_.end() - static_cast<std::ptrdiff_t>(open_files_), std::move(a));
        }
        return zub::ok();
      }
    }
    if (options_.model_family && weights::has_model_extension(in.path)) {
      ZUB_TRY(place_all());
      auto packed = pack_model(builder_, in, options_.stream_piece, output_);
      if (!packed.ok()) return named(in, std::move(packed).take_error());
      if (!*packed) dropped_.insert(in.name);
      return zub::ok();
    }
    if (in.size > options_.stream_threshold) {
      ZUB_TRY(place_all());
      return streamed(in);
    }
    // as many ahead as keep every worker busy, within the bytes of a batch
    while (ahead_.size() > open_files_ && (ahead_files_ >= most_ahead_ || ahead_bytes_ + in.size > kBatchBytes))
      ZUB_TRY(place_front());
    // this thread prepares files too, while it waits for the next in line
    if (!workers_) workers_.emplace(std::max<std::size_t>(options_.threads, 1) - 1);
    const bool transforms = transforms_;
    const std::uint64_t threshold = options_.stream_threshold;
    const auto output = output_;
    ShapeCache& cache = shapes_;
    Ahead a{&in,
            workers_->submit([&in, transforms, threshold, output, &cache]() -> Result<Prepared> {
              try {
                auto r = prepare(in, transforms, threshold, output, cache);
                return r;
              } catch (const std::bad_alloc&) {
                return zub::Error::other("out of memory while reading a file");
              }
            }),
            {},
            in.size};
    ahead_.push_back(std::move(a));
    ahead_files_ += 1;
    ahead_bytes_ += in.size;
    open_files_ += 1;
    open_bytes_ += in.size;
    if (open_files_ >= batch_files_ || open_bytes_ >= kBatchBytes) close_batch();
    return zub::ok();
  }

  void close_batch() {
    open_files_ = 0;
    open_bytes_ = 0;
  }

  // Streamed like a small file is read: once more when the file changed since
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

  // Whether the base snapshot has an entry that the file may still match.
  bool could_reuse(const InputFile& in, const std::map<std::string, format::FileEntry>& base) const {
    const auto it = base.find(in.name);
    if (it == base.end()) return false;
    const format::FileEntry& b = it->second;
    if (b.kind != format::kRegular || b.size != in.size || b.mtime != in.mtime || in.mtime <= 0) return false;
    return !(options_.model_family && weights::has_model_extension(in.path));
  }

  // Whether the file is done with: unchanged (its entry in `reused`) or the
  // archive itself.
  Result<bool> try_reuse(const InputFile& in, const std::map<std::string, format::FileEntry>& base,
                         std::optional<format::FileEntry>& reused) {
    if (!could_reuse(in, base)) return false;
    const format::FileEntry& b = base.find(in.name)->second;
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
    reused = std::move(e);
    return true;
  }

  void add_reused(format::FileEntry e) {
    builder_.stats.files += 1;
    builder_.stats.file_bytes += e.size;
    builder_.stats.unchanged_files += 1;
    builder_.stats.unchanged_bytes += e.size;
    builder_.entries.push_back(std::move(e));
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

  // Places the oldest item on its way, waiting for its preparation.
  Result<void> place_front() {
    Ahead a = std::move(ahead_.front());
    ahead_.pop_front();
    if (ahead_.size() < open_files_) close_batch();  // the open batch is being placed
    if (a.reused) {
      add_reused(std::move(*a.reused));
      return zub::ok();
    }
    if (!a.prepared.valid()) {
      add_other(*a.input);
      return zub::ok();
    }
    ahead_files_ -= 1;
    ahead_bytes_ -= a.bytes;
    Result<Prepared> r = zub::Error::other("a file reader stopped");
    // rather than sleep until its file is ready, this thread prepares the
    // files queued behind it
    while (a.prepared.wait_for(std::chrono::seconds(0)) != std::future_status::ready && workers_->run_one()) {
    }
    try {
      r = a.prepared.get();
    } catch (const std::bad_alloc&) {
      r = zub::Error::other("out of memory while reading a file");
    } catch (...) {
    }
    if (!r.ok()) return named(*a.input, std::move(r).take_error());
    return place(*a.input, std::move(r).value());
  }

  // Places the items of closed batches (and the others) that are ready.
  Result<void> place_ready() {
    while (ahead_.size() > open_files_ && (!ahead_.front().prepared.valid() ||
                               ahead_.front().prepared.wait_for(std::chrono::seconds(0)) == std::future_status::ready))
      ZUB_TRY(place_front());
    return zub::ok();
  }

  Result<void> place_all() {
    close_batch();
    while (!ahead_.empty()) ZUB_TRY(place_front());
    return zub::ok();
  }

  Result<void> place(const InputFile& in, Prepared p) {
    if (p.is_output) {
      dropped_.insert(in.name);
      return zub::ok();
    }
    if (p.too_large) return streamed(in);
    if (p.changed) warn_changed(in);
    const Shape& shape = *p.shape;
    auto& st = builder_.stats;
    if (shape.transform == 1) {
      st.brindlet_files += 1;
      if (shape.stored > p.original) st.brindlet_growth += shape.stored - p.original;
    }
    if (shape.transform == 2) st.jpeg_files += 1;
    if (shape.transform == 3) st.bcj_files += 1;
    std::vector<std::uint32_t> ids;
    ids.reserve(shape.cuts.size());
    for (std::size_t c = 0; c < shape.cuts.size(); ++c) {
      const auto [off, len] = shape.cuts[c];
      zub::ByteView stored;
      if (p.bytes) {
        stored = zub::ByteView(*p.bytes).subspan(off, len);
      } else if (!builder_.dedup.count(DedupKey{shape.digests[c], static_cast<std::uint32_t>(len)})) {
        // cannot happen: the content's first file placed every chunk before
        return named(in, zub::Error::other("the chunks of a repeated file were lost before it was placed"));
      }
      ids.push_back(ZUB_TRY(builder_.add_chunk(shape.digests[c], len, stored, KindRule{shape.kinds[c], false, false})));
    }
    builder_.push_file(in, p.original, p.mtime, p.digest, shape.transform, shape.stored, std::move(ids));
    if (p.first) shapes_.drop_bytes({p.digest, p.original});
    return zub::ok();
  }

  const Options& options_;
  Builder builder_;
  std::optional<FileId> output_;
  bool transforms_ = false;
  // An input in its turn: a file being prepared, an unchanged file, or an
  // entry of another kind.
  struct Ahead {
    const InputFile* input = nullptr;
    std::future<Result<Prepared>> prepared;  // valid for a file being prepared
    std::optional<format::FileEntry> reused;
    std::uint64_t bytes = 0;
  };
  std::size_t batch_files_ = 4;
  std::size_t open_files_ = 0;  // the last ones of ahead_: the batch still open
  std::uint64_t open_bytes_ = 0;
  std::size_t most_ahead_ = 8;
  std::deque<Ahead> ahead_;
  std::size_t ahead_files_ = 0;
  std::uint64_t ahead_bytes_ = 0;
  ShapeCache shapes_;
  std::optional<zub::TaskPool> workers_;  // declared after what its tasks read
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
