// Replaying the compressor that wrote a stream: the hash chains predict every
// token, the tree predictor every dynamic header, simple rules block types,
// sizes and end flags; corrections carry the differences. predict_blocks (the
// analysis) and recreate_blocks (the re-creation) make the same predictions in
// the same order. The predictor's state carries over from piece to piece.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "brindlet/brindlet_error.h"
#include "brindlet/brindlet_input.h"
#include "brindlet/cabac_codec.h"
#include "brindlet/deflate/deflate_token.h"
#include "brindlet/deflate/deflate_writer.h"
#include "brindlet/hash_chain_holder.h"
#include "brindlet/stream_parameters.h"

namespace brindlet {

class TokenPredictor {
 public:
  // Builds the hash chains for the parameters' hash algorithm; a stored record
  // with a window above 15 bits is refused here.
  static Result<std::unique_ptr<TokenPredictor>> create(const StreamParameters& parameters);

  // Records one correction per predicted decision of the piece's blocks; the
  // input starts at the piece's first plain-text byte and ends at its end.
  Result<void> predict_blocks(const std::vector<DeflateTokenBlock>& blocks, PredictionEncoder& encoder,
                              BrindletInput& input);

  // Rebuilds the piece's blocks from the corrections, writing each with the
  // writer. Fails once the writer's output passes max_output_bytes, so damaged
  // corrections cannot build a huge stream before a cap applies.
  Result<std::vector<DeflateTokenBlock>> recreate_blocks(PredictionDecoderCabac& decoder, DeflateWriter& writer,
                                                         BrindletInput& input, std::uint64_t max_output_bytes);

  HashChainHolder& holder() { return *holder_; }
  const StreamParameters& parameters() const { return params_; }

 private:
  explicit TokenPredictor(std::unique_ptr<HashChainHolder> holder, const StreamParameters& p)
      : holder_(std::move(holder)), params_(p), max_token_count_(p.max_token_count) {}

  struct Prediction {
    bool is_reference = false;
    DeflateTokenReference reference;
  };
  Prediction predict_token(const BrindletInput& input);
  Result<DeflateTokenReference> repredict_reference(const BrindletInput& input);
  void start_block() {
    block_tokens_ = 0;
    has_pending_ = false;
  }
  std::uint32_t predicted_block_type() const;

  std::unique_ptr<HashChainHolder> holder_;
  StreamParameters params_;
  std::uint32_t max_token_count_;
  std::uint32_t block_tokens_ = 0;
  bool has_pending_ = false;
  DeflateTokenReference pending_;
};

}  // namespace brindlet
