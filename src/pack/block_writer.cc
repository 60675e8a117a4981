/*
 * Drains the channel of finished blocks. Blocks that arrive early are parked in a map keyed by
 * sequence number, and a block is written whenever its number is the next one expected. After the
 * first failure the loop keeps receiving and releasing slots but writes nothing more.
 */
#include "pack/block_writer.h"

#include <map>
#include <optional>

namespace pack {

zub::Result<WrittenBlocks> block_writer(Channel<Done>& done, BufferedWriter& writer, Window& window,
                                        std::uint64_t start, std::uint32_t first) {
  std::map<std::uint32_t, Done> pending;
  std::uint32_t next = first;
  std::uint64_t offset = start;
  WrittenBlocks out;
  std::optional<zub::Error> failure;

  while (auto d = done.recv()) {
    const std::uint32_t seq = d->seq;
    pending.emplace(seq, std::move(*d));
    // After each arrival, takes out every block in consecutive order from next. With first 40 and
    // arrivals 42, 40, 41: block 42 waits, 40 is written when it arrives, then 41 and 42 follow.
    for (auto it = pending.find(next); it != pending.end(); it = pending.find(next)) {
      Done block = std::move(it->second);
      pending.erase(it);
      ++next;
      // Once failed, the block is only discarded.
      if (failure) {
      } else if (!block.stored.ok()) {
        window.abort();
        failure = std::move(block.stored).take_error();
      } else if (auto w = writer.write(*block.stored); !w.ok()) {
        window.abort();
        failure = std::move(w).take_error();
      } else {
        const std::uint64_t stored = block.stored->size();
        out.stored_by_kind[block.kind] += stored;
        out.codecs_by_kind[block.kind] |= static_cast<std::uint8_t>(1u << block.codec);
        out.blocks.push_back({block.raw, stored, offset, block.kind, block.codec});
        offset += stored;
      }
      // A slot is released for every block taken out, whether it was written, failed or discarded.
      window.release();
    }
  }
  done.drop_receiver();
  // Aborting at the end means no producer stays blocked on the window after the writer has
  // stopped.
  window.abort();
  if (failure) return std::move(*failure);
  // A block still pending means some lower number never arrived.
  if (!pending.empty()) return zub::Error::other("a compression worker stopped unexpectedly");
  return out;
}

}  // namespace pack
