/*
 * Builds the new snapshot's chunk table and file entries. add_chunk reuses any chunk with the same
 * digest and length. A new chunk goes into the open block of its kind, and that block is sealed
 * into a numbered Job just before a chunk would take it past the block limit. send takes a window
 * slot before handing a job to the channel. seal_all numbers the remaining blocks in kind order
 * but sends them costliest first, as far as the window allows. read_streamed reads a file piece by
 * piece, hashing all of it and chunking across piece boundaries.
 */
#include "pack/builder.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>

#include "pack/chunker.h"
#include "planner/policy.h"
#include "util/blake3.h"
#include "util/platform.h"
#include "util/text.h"
#include "codec/codec.h"

namespace pack {

std::size_t DedupKeyHash::operator()(const DedupKey& k) const noexcept {
  std::uint64_t h;
  // The key hash is the digest's first 8 bytes XOR the length. memcpy reads them without any
  // alignment requirement.
  std::memcpy(&h, k.digest.data(), sizeof h);  // a BLAKE3 digest is already uniform
  return static_cast<std::size_t>(h ^ k.length);
}

bool looks_executable(zub::ByteView b) {
  if (b.size() < 2) return false;
  if (b[0] == 'M' && b[1] == 'Z') return true;
  if (b.size() < 4) return false;
  // The three four-byte signatures checked after the two-byte MZ. A 2- or 3-byte input can only
  // match MZ.
  static const std::uint8_t magics[3][4] = {{0x7F, 'E', 'L', 'F'}, {0xCF, 0xFA, 0xED, 0xFE}, {0xCA, 0xFE, 0xBA, 0xBE}};
  for (const auto& m : magics)
    if (std::memcmp(b.data(), m, 4) == 0) return true;
  return false;
}

Builder::Builder(std::vector<format::ChunkRef> base_chunks, Channel<Job>& jobs, Window& window,
                 std::uint64_t block_limit, std::uint32_t next_block)
    : chunks(std::move(base_chunks)), jobs_(jobs), window_(window), block_limit_(block_limit), next_block_(next_block) {
  static const format::Digest zero{};
  dedup.reserve(chunks.size());
  // Base chunks are entered by digest and length with their table index as id, so data already in
  // the archive is not stored again.
  for (std::size_t i = 0; i < chunks.size(); ++i)
    if (chunks[i].digest != zero) dedup[{chunks[i].digest, chunks[i].length}] = static_cast<std::uint32_t>(i);
}

zub::Result<std::uint32_t> Builder::add_chunk(const format::Digest& digest, std::uint64_t length, zub::ByteView stored,
                                              const KindRule& rule, std::uint8_t recipe, std::uint32_t base) {
  // ChunkRef holds lengths in 32 bits.
  if (length > 0xFFFFFFFFull) return codec::invalid("chunk too large");
  const DedupKey key{digest, static_cast<std::uint32_t>(length)};
  // A duplicate returns the existing id and adds its length to duplicate_bytes. It is not
  // classified, and no block is touched.
  if (auto it = dedup.find(key); it != dedup.end()) {
    stats.duplicate_bytes += length;
    return it->second;
  }
  const std::uint8_t kind = rule.fixed ? *rule.fixed : classify(stored, rule.executable, rule.strict);
  // Seals first when the chunk would pass the limit. With a 4 MiB limit, 3 MiB held and a 2 MiB
  // chunk, the block is sealed and the chunk opens a new one. A chunk larger than the limit still
  // goes alone into a fresh block.
  if (open[kind] && open[kind]->data.size() + length > block_limit_) ZUB_TRY(seal(kind));
  // Chunk ids are 32-bit, so the table holds at most 2^32 chunks.
  if (chunks.size() >= 0x1'0000'0000ull) return codec::invalid("too many chunks");
  const auto id = static_cast<std::uint32_t>(chunks.size());
  if (!open[kind]) {
    open[kind].emplace();
    // one allocation per block: growing by doubling would copy it again and again
    open[kind]->data.reserve(static_cast<std::size_t>(block_limit_));
  }
  OpenBlock& block = *open[kind];
  format::ChunkRef ref;
  ref.digest = digest;
  ref.block = kUnsealed;
  // The offset is into the block's uncompressed data. The block number stays kUnsealed until take
  // assigns one.
  ref.offset = static_cast<std::uint32_t>(block.data.size());
  ref.length = static_cast<std::uint32_t>(length);
  ref.recipe = recipe;
  ref.base = base;
  chunks.push_back(ref);
  block.data.insert(block.data.end(), stored.begin(), stored.end());
  block.chunk_ids.push_back(id);
  // Later chunks of this run with the same digest and length find this one.
  dedup.emplace(key, id);
  if (early_ && kind != kKindRaw) {
    // the bytes stay where they are from now on: the block holds room for its
    // limit, and a chunk that would pass it seals the block first
    if (!block.early && block.chunk_ids.size() == 1 && block.data.capacity() >= block_limit_)
      block.early = EarlyHandle(early_, early_->start(block.data.data()));
    // After each chunk, the encoder learns how many bytes of the block are now filled.
    if (block.early) early_->grew(block.early.get(), block.data.size());
  }
  return id;
}

std::optional<Job> Builder::take(std::uint8_t kind) {
  // Moving the block out and resetting the slot lets the next chunk of this kind open a fresh
  // block.
  std::optional<OpenBlock> block = std::move(open[kind]);
  open[kind].reset();
  // Absent or empty blocks get no number, so block numbers stay consecutive.
  if (!block || block->data.empty()) return std::nullopt;
  const std::uint32_t number = next_block_++;
  // From here on, every chunk of the block refers to its number instead of kUnsealed.
  for (const std::uint32_t id : block->chunk_ids) chunks[id].block = number;
  stats.raw_by_kind[kind] += block->data.size();
  if (block->early) early_->grew(block->early.get(), block->data.size(), true);
  block->early.release();  // the worker that takes the job finishes it
  return Job{std::move(block->data), number, kind};
}

zub::Result<void> Builder::send(Job job) {
  // acquire refuses only once the window is aborted, for example after the block writer failed.
  if (!window_.acquire()) {
    if (early_) early_->drop(job.data.data());  // before the bytes go with the job
    return zub::Error::other("packing stopped");
  }
  // the pipeline stops the early encoders before the workers stop receiving
  if (!jobs_.send(std::move(job))) return zub::Error::other("compression workers stopped");
  return zub::ok();
}

zub::Result<void> Builder::seal(std::uint8_t kind) {
  auto job = take(kind);
  if (!job) return zub::ok();
  return send(std::move(*job));
}

zub::Result<void> Builder::seal_all() {
  std::vector<Job> jobs;
  for (std::uint8_t k = 0; k < kKinds; ++k)
    if (auto job = take(k)) jobs.push_back(std::move(*job));
  // Numbered in kind order, but handed out slowest first: the run ends when
  // its last block is compressed, and an incompressible block is only ever
  // tried with zstd. The block writer writes in number order, so a block sent
  // ahead of a lower number holds its window slot until that one is written:
  // fewer than the window's limit may be ahead, else the lowest would wait for
  // a slot forever.
  const auto cost = [](const Job& j) { return j.kind == kKindRaw ? j.data.size() / 64 : j.data.size(); };
  // A raw block costs a 64th of its size, so an 8 MiB raw block ranks like 128 KiB of other data.
  std::vector<std::size_t> order(jobs.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // The sort is stable, so blocks of equal cost keep their kind order.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return cost(jobs[a]) > cost(jobs[b]); });
  std::vector<bool> sent(jobs.size());
  std::size_t lowest = 0;  // jobs are in number order: the lowest not yet sent
  for (std::size_t step = 0; step < jobs.size(); ++step) {
    std::size_t ahead = 0;
    // Counts the jobs already sent above the lowest unsent one. Each of them holds a slot until
    // the lowest is written.
    for (std::size_t i = lowest; i < jobs.size(); ++i) ahead += sent[i];
    std::size_t pick = lowest;
    // The order may be followed only while the pick and the lowest both still fit. With limit 2
    // and jobs 0, 1, 2 ranked 2, 0, 1: step one sends 2 (0 ahead). Then 1 + 2 > 2, so 0 and then 1
    // go in number order.
    if (ahead + 2 <= window_.limit())
      for (const std::size_t i : order)
        if (!sent[i]) {
          pick = i;
          break;
        }
    sent[pick] = true;
    ZUB_TRY(send(std::move(jobs[pick])));
    while (lowest < jobs.size() && sent[lowest]) ++lowest;
  }
  return zub::ok();
}

void Builder::push_file(const InputFile& input, std::uint64_t size, std::int64_t mtime_seconds,
                        const format::Digest& digest, std::uint8_t transform, std::uint64_t stored,
                        std::vector<std::uint32_t> chunk_ids) {
  stats.files += 1;
  stats.file_bytes += size;
  format::FileEntry e;
  e.name = input.name;
  e.chunks = std::move(chunk_ids);
  e.size = size;
  e.mtime = mtime_seconds;
  e.digest = digest;
  e.stored = stored;
  e.mode = input.mode;
  // The walk's nanoseconds are kept only when its seconds are the ones stored. Otherwise they
  // would belong to another stamp, so 0 is stored.
  e.nanos = mtime_seconds == input.mtime ? input.mtime_nanos : 0;
  e.transform = transform;
  e.kind = format::kRegular;
  entries.push_back(std::move(e));
}

zub::Result<bool> Builder::add_streamed(const InputFile& input, std::uint64_t piece, std::optional<FileId> skip) {
  auto r = ZUB_TRY(read_streamed(input, piece, skip));
  // false means the file was skip, and nothing was placed.
  if (!r) return false;
  // Streamed files use transform 0, and their stored size equals their size.
  push_file(input, r->size, r->mtime_seconds, r->digest, 0, r->size, std::move(r->chunk_ids));
  return true;
}

zub::Result<std::optional<Builder::Streamed>> Builder::read_streamed(const InputFile& input, std::uint64_t piece,
                                                                     std::optional<FileId> skip) {
  const auto named = [&](zub::Error e) { return std::move(e).context(zub::display_text(input.path)); };
  auto opened = zub::platform::File::open(input.path, O_RDONLY | O_CLOEXEC);
  if (!opened.ok()) return named(std::move(opened).take_error());
  const zub::platform::File file = std::move(*opened);
  const auto stat_now = [&]() -> zub::Result<struct stat> {
    auto st = file.stat();
    if (!st.ok()) return named(std::move(st).take_error());
    return *st;
  };
  const struct stat st = ZUB_TRY(stat_now());
  // Device and inode of the opened file are compared, so the archive is skipped even when reached
  // under another path.
  if (skip && *skip == FileId{st.st_dev, st.st_ino}) return std::optional<Streamed>();
  Streamed out;
  out.opened = stamp_of(st);
  out.mtime_seconds = out.opened.mtime;
  // With a piece of 0, got < piece could never hold, and the loop would not end.
  piece = std::max<std::uint64_t>(piece, 1);
  zub::blake3::Hasher hasher;
  zub::Bytes buffer;
  std::size_t carry = 0;
  std::optional<bool> executable;
  while (true) {
    // The buffer is the held-back tail of the previous piece followed by room for the new piece.
    buffer.resize(carry + piece);
    auto got_r = file.read_full(std::span(buffer).subspan(carry, piece));
    if (!got_r.ok()) return named(std::move(got_r).take_error());
    const std::size_t got = *got_r;
    buffer.resize(carry + got);
    hasher.update(zub::ByteView(buffer).subspan(carry, got));
    // Only the first buffer is checked, and its answer holds for every chunk of the file.
    if (!executable) executable = looks_executable(buffer);
    auto cuts = split_chunks(buffer);
    std::optional<std::pair<std::uint64_t, std::uint64_t>> held;
    // A full read may be followed by more data, so the last cut can end at the piece boundary only
    // by chance; it is held back and chunked again with the next piece. A short read ends the
    // file, so every cut is placed. Example: with 1 MiB pieces and cuts ending at 0.6 and 1.0 MiB,
    // the 0.4 MiB cut moves to the buffer front.
    if (got == piece && !cuts.empty()) {
      held = cuts.back();
      cuts.pop_back();
    }
    for (const auto& [off, len] : cuts) {
      const zub::ByteView chunk = zub::ByteView(buffer).subspan(off, len);
      out.chunk_ids.push_back(ZUB_TRY(add_chunk(zub::blake3::hash(chunk), len, chunk, KindRule{{}, *executable, false})));
    }
    if (held) {
      // memmove, because the held bytes and the buffer front may overlap.
      std::memmove(buffer.data(), buffer.data() + held->first, held->second);
      carry = held->second;
    } else {
      carry = 0;
    }
    // Only the newly read bytes are added, so carried bytes are not counted twice.
    out.size += got;
    if (got < piece) break;
  }
  // A second stat after the last read records the file's status once it was read to its end, next
  // to the stamp taken when it was opened.
  out.read = stamp_of(ZUB_TRY(stat_now()));
  // The digest covers the whole content in read order, whatever the chunk cuts were.
  out.digest = hasher.finalize();
  return std::optional<Streamed>(std::move(out));
}

}  // namespace pack
