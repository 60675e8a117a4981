// One DEFLATE stream as plain text plus reconstruction data, both ways.
//
// BrindletStreamProcessor (analysis) reads a stream piece by piece, estimates
// the compressor's parameters on the first piece, codes the corrections of every
// piece and, when verifying, re-creates each piece and compares it with the
// input. RecreateStreamProcessor rebuilds the exact bytes from the plain text
// and the reconstruction data. Both belong to one stream on one thread; after an
// error the owner discards them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "brindlet/brindlet_error.h"
#include "brindlet/deflate/bit_reader.h"
#include "brindlet/deflate/deflate_token.h"
#include "brindlet/deflate/deflate_writer.h"
#include "brindlet/plain_text.h"
#include "brindlet/reconstruction_data.h"
#include "brindlet/stream_parameters.h"
#include "brindlet/token_predictor.h"

namespace brindlet {

inline constexpr std::size_t kHistoryBytes = 32768;

// Keeps the last 32 KiB of a piece's text (history included) as the history of
// the next piece: pos_offset grows by the piece's length.
void keep_history(PlainText& text);

struct RecreatedPiece {
  zub::Bytes bytes;  // the DEFLATE bytes this piece completes
  std::vector<DeflateTokenBlock> blocks;
};

class RecreateStreamProcessor {
 public:
  // One piece: the first carries a serialized ReconstructionData record, later
  // ones the bare correction bytes. max_output_bytes caps the re-created bytes
  // of this piece (the caller's remaining output budget).
  Result<RecreatedPiece> recompress(zub::ByteView plain_text, zub::ByteView reconstruction_data,
                                    std::uint64_t max_output_bytes);

 private:
  DeflateWriter writer_;
  PlainText plain_text_;
  std::unique_ptr<TokenPredictor> predictor_;
};

struct BrindletStreamChunkResult {
  zub::Bytes corrections;  // first piece: the serialized record; later: correction bytes
  std::vector<DeflateTokenBlock> blocks;
  std::optional<StreamParameters> parameters;  // first piece only
  std::uint64_t compressed_size = 0;           // bytes of the input this piece covers
};

class BrindletStreamProcessor {
 public:
  BrindletStreamProcessor(std::uint64_t plain_text_limit, bool verify);

  // Analyses the complete blocks of `compressed` (from the first byte the
  // previous call did not count). Between pieces the caller keeps the history
  // with keep_history(plain_text()).
  Result<BrindletStreamChunkResult> decompress(zub::ByteView compressed);

  PlainText& plain_text() { return plain_text_; }
  bool is_done() const { return done_; }
  PlainText detach_plain_text() && { return std::move(plain_text_); }

 private:
  PlainText plain_text_;
  std::uint64_t buffer_ = 0;  // unread bits of a byte the previous piece ended in
  std::uint32_t bits_ = 0;
  std::uint64_t plain_text_limit_;
  bool done_ = false;
  std::optional<RecreateStreamProcessor> validator_;
  std::unique_ptr<TokenPredictor> predictor_;
};

// The parameters a stream's first piece suggests (statistics, add policy and
// compression level); exposed for tests.
Result<StreamParameters> estimate_stream_parameters(const std::vector<DeflateTokenBlock>& blocks,
                                                    const PlainText& plain_text);

}  // namespace brindlet
