/*
 * Connects the brindlet container processors to the transform entry points. Detection defers to
 * may_contain_deflate. Encoding runs a verifying BrindletContainerProcessor into a buffer capped
 * at 512 MiB, and decoding runs a RecreateContainerProcessor into a buffer capped at the original
 * length. Both go through run_processor, which feeds the input in 1 MiB pieces to a LimitedVecSink
 * and then calls the processor until it reports done. An encoding failure is thrown as an
 * exception, while a decoding failure comes back as an invalid-data error.
 */
#include "transform/brindlet_entry.h"

#include <fmt/format.h>

#include <stdexcept>

#include "brindlet/container_processor.h"
#include "transform/detect.h"
#include "transform/limited_vec.h"

namespace transform {
namespace {

constexpr bool kBrindletLinked = true;

constexpr std::size_t kPieceBytes = 1 << 20;
constexpr std::size_t kEncodeLimit = std::size_t{512} << 20;

// The capped output buffer as the processors' sink.
class LimitedVecSink final : public brindlet::OutputSink {
 public:
  explicit LimitedVecSink(LimitedVec& vec) : vec_(vec) {}
  zub::Result<void> write_all(zub::ByteView data) override { return vec_.write_all(data); }
  // Gives 0 instead of wrapping around once the buffer has reached its limit.
  std::uint64_t remaining() const override {
    return vec_.limit > vec_.bytes.size() ? vec_.limit - vec_.bytes.size() : 0;
  }

 private:
  LimitedVec& vec_;
};

// Feeds the input in pieces of 1 MiB, then finishes. Errors carry the
// component's own context lines only.
brindlet::Result<void> run_processor(brindlet::ProcessBuffer& processor, zub::ByteView data, LimitedVec& out) {
  LimitedVecSink sink(out);
  while (!data.empty()) {
    const zub::ByteView piece = data.first(std::min(data.size(), kPieceBytes));
    data = data.subspan(piece.size());
    const bool done = BRINDLET_TRY(processor.process_buffer(piece, false, sink, kPieceBytes));
    // Reporting done before the input has been marked finished breaks the processor's contract, so
    // it is thrown as a logic error rather than returned.
    if (done) throw std::logic_error("process_buffer should not return done until input is done");
  }
  // Calls with empty input and the finished flag set repeat until the processor reports done.
  while (!BRINDLET_TRY(processor.process_buffer({}, true, sink, UINT64_MAX))) {
  }
  return brindlet::ok();
}

}  // namespace

bool detect_brindlet(zub::ByteView data) { return kBrindletLinked && may_contain_deflate(data); }

std::optional<zub::Bytes> encode_brindlet(zub::ByteView data) {
  LimitedVec out(kEncodeLimit);
  brindlet::BrindletContainerProcessor processor(brindlet::ContainerConfig{
      .min_buffered_input = 1 << 20,
      .max_held_input = 64 << 20,
      .max_stream_plain_text = 128 << 20,
      .max_total_plain_text = 512 << 20,
      .verify = true,
  });
  auto run = run_processor(processor, data, out);
  // Encoding failures are not returned but thrown, carrying the component's debug text.
  if (!run.ok()) throw std::runtime_error(std::move(run).take_error().debug());
  return out.take();
}

zub::Result<zub::Bytes> decode_brindlet(zub::ByteView stored, std::uint64_t original_length) {
  // The cap is the original length, so a stored form that rebuilds to more bytes than that cannot
  // grow the buffer past it.
  LimitedVec out(static_cast<std::size_t>(original_length));
  brindlet::RecreateContainerProcessor processor;
  auto run = run_processor(processor, stored, out);
  if (!run.ok()) {
    return zub::Error::invalid_data(
        fmt::format("brindlet could not rebuild a file: {}", std::move(run).take_error().debug()));
  }
  return out.take();
}

}  // namespace transform
