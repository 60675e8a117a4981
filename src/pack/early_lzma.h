// LZMA2 of open blocks, begun while they are being filled. In balanced mode
// every block but an incompressible one is compressed with LZMA2 whole, which
// takes far longer than filling it: a block sealed last would otherwise be
// compressed alone after everything else is done. The .xz stream of bytes fed
// in pieces is the one of all of them at once (codec::XzEncoder), so starting
// early changes no byte of the archive.
//
// The builder starts an encoder when it opens a block and tells it as the
// block grows; pieces are encoded on this object's threads. A compression
// worker asking for the LZMA2 of a sealed block (through EarlyCodecs) finishes
// its encoder with the rest of the block. The block's bytes must stay where
// they are from start() until the encoder is finished or cancelled: whoever
// frees them otherwise cancels it first (drop, stop).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "codec/codec.h"
#include "planner/policy.h"
#include "util/bytes.h"
#include "util/error.h"
#include "util/task_pool.h"

namespace pack {

class EarlyLzma {
 public:
  class Encoder;
  // `most`: encoders alive at once (each holds LZMA2's window and tables).
  EarlyLzma(std::size_t threads, std::size_t most);
  ~EarlyLzma();

  // An encoder for the block whose bytes begin at `base`; null when `most`
  // are alive.
  std::shared_ptr<Encoder> start(const std::uint8_t* base);
  // The block's first `size` bytes are final; `sealed`: they are all of it.
  void grew(const std::shared_ptr<Encoder>& e, std::size_t size, bool sealed = false);
  // The block is dropped unsealed: waits for the piece being encoded.
  void cancel(const std::shared_ptr<Encoder>& e);
  // The LZMA2 of `data` when an encoder was started on its bytes and did not
  // fail, else none.
  std::optional<zub::Bytes> finish(zub::ByteView data);
  // Cancels the encoder started on `base`, if any: its bytes are about to go.
  void drop(const std::uint8_t* base);
  // Cancels every encoder, waiting for the pieces being encoded, and starts
  // no more.
  void stop();
  // Bytes of the block handed to the encoder so far (waits for the piece
  // being encoded).
  std::size_t encoded(const std::shared_ptr<Encoder>& e);

 private:
  void encode(const std::shared_ptr<Encoder>& e);
  static bool worth(const Encoder& e);
  void forget(const std::shared_ptr<Encoder>& e);

  const std::size_t most_;
  std::mutex mutex_;
  std::map<const std::uint8_t*, std::shared_ptr<Encoder>> live_;
  bool stopped_ = false;
  zub::TaskPool pool_;  // declared last: its tasks use the rest
};

// The codecs of the archive, with the LZMA2 of blocks started early.
class EarlyCodecs : public BlockCodecs {
 public:
  EarlyCodecs(const BlockCodecs& inner, EarlyLzma& early) : inner_(inner), early_(early) {}
  zub::Result<zub::Bytes> compress(std::uint8_t codec, zub::ByteView data) const override;
  zub::Result<zub::Bytes> zstd(zub::ByteView data, int level) const override { return inner_.zstd(data, level); }
  zub::Result<zub::Bytes> xz(zub::ByteView data, std::uint32_t preset) const override {
    return inner_.xz(data, preset);
  }

 private:
  const BlockCodecs& inner_;
  EarlyLzma& early_;
};

}  // namespace pack
