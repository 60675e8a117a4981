#include "pack/early_lzma.h"

#include <atomic>

namespace pack {

namespace {
// Pieces smaller than this wait for more: each costs a task.
constexpr std::size_t kPiece = 256 << 10;
// What one call into the encoder is given. liblzma takes in all it is given
// at once but encodes only about one LZMA2 chunk per call (at most 64 KiB of
// output): a larger slice leaves the rest to be encoded by the finish, on the
// worker, after the block is sealed.
constexpr std::size_t kSlice = 32 << 10;
}  // namespace

class EarlyLzma::Encoder {
 public:
  explicit Encoder(const std::uint8_t* base) : base(base) {}
  const std::uint8_t* const base;
  std::mutex mutex;  // held while a piece is encoded and while finishing
  codec::XzEncoder xz;
  std::size_t fed = 0;  // under mutex
  bool failed = false;  // under mutex: an encoding error; finish() compresses again
  bool done = false;    // under mutex: finished or cancelled
  // asked to stop: a piece being encoded ends at its next slice, so that
  // whoever cancels waits for one slice, not a whole piece
  std::atomic<bool> cancelling{false};
  // under EarlyLzma::mutex_
  std::size_t final = 0;       // bytes the builder has declared final
  std::size_t scheduled = 0;   // bytes up to which a task was asked for
  std::size_t sealed = 0;      // the block's length once sealed, else 0
  // A task of this encoder is queued or running; it takes whatever grows
  // meanwhile. One at a time: further tasks would only hold pool threads
  // waiting for `mutex`, while the other blocks' encoders wait for a thread.
  bool queued = false;
};

EarlyLzma::EarlyLzma(std::size_t threads, std::size_t most) : most_(most), pool_(threads) {}

EarlyLzma::~EarlyLzma() { stop(); }

std::shared_ptr<EarlyLzma::Encoder> EarlyLzma::start(const std::uint8_t* base) {
  const std::lock_guard lock(mutex_);
  if (stopped_ || live_.size() >= most_ || live_.count(base)) return nullptr;
  std::shared_ptr<Encoder> e;
  try {
    e = std::make_shared<Encoder>(base);
  } catch (const std::bad_alloc&) {
    return nullptr;  // the worker compresses the block whole, as without
  }
  live_.emplace(base, e);
  return e;
}

// Whether the bytes declared final since `scheduled` are worth a task.
bool EarlyLzma::worth(const Encoder& e) {
  return e.final > e.scheduled && (e.sealed != 0 || e.final >= e.scheduled + kPiece);
}

void EarlyLzma::grew(const std::shared_ptr<Encoder>& e, std::size_t size, bool sealed) {
  {
    const std::lock_guard lock(mutex_);
    e->final = size;
    if (sealed) e->sealed = size;
    if (e->queued || !worth(*e)) return;
    e->queued = true;
  }
  try {
    pool_.submit([this, e] { encode(e); });
  } catch (const std::bad_alloc&) {
    // the next growth, or the finish, takes these bytes too
    const std::lock_guard lock(mutex_);
    e->queued = false;
  }
}

void EarlyLzma::encode(const std::shared_ptr<Encoder>& e) {
  for (;;) {
    std::size_t upto;
    {
      const std::lock_guard lock(mutex_);
      if (!worth(*e)) {
        e->queued = false;
        return;
      }
      upto = e->scheduled = e->final;
    }
    const std::lock_guard lock(e->mutex);
    if (e->done || e->failed) break;
    try {
      while (e->fed < upto && !e->failed && !e->cancelling.load(std::memory_order_relaxed)) {
        const std::size_t n = std::min(kSlice, upto - e->fed);
        if (!e->xz.feed(zub::ByteView(e->base + e->fed, n)).ok()) e->failed = true;
        e->fed += n;
      }
    } catch (...) {
      e->failed = true;
    }
    if (e->failed || e->cancelling.load(std::memory_order_relaxed)) break;
  }
  const std::lock_guard lock(mutex_);
  e->queued = false;
}

void EarlyLzma::forget(const std::shared_ptr<Encoder>& e) {
  const std::lock_guard lock(mutex_);
  if (auto it = live_.find(e->base); it != live_.end() && it->second == e) live_.erase(it);
}

void EarlyLzma::cancel(const std::shared_ptr<Encoder>& e) {
  e->cancelling = true;
  {
    const std::lock_guard lock(e->mutex);
    e->done = true;
  }
  forget(e);
}

std::optional<zub::Bytes> EarlyLzma::finish(zub::ByteView data) {
  std::shared_ptr<Encoder> e;
  std::size_t sealed = 0;
  {
    const std::lock_guard lock(mutex_);
    auto it = live_.find(data.data());
    if (it == live_.end()) return std::nullopt;
    e = it->second;
    sealed = e->sealed;
  }
  std::optional<zub::Bytes> out;
  try {
    const std::lock_guard lock(e->mutex);
    // only the block it was started on, sealed at this length
    if (!e->done && !e->failed && sealed == data.size() && e->fed <= data.size()) {
      auto r = e->xz.finish(data.subspan(e->fed));
      // on an error the block is compressed again whole, which reports it
      if (r.ok()) out = std::move(*r);
    }
    e->done = true;
  } catch (...) {
    cancel(e);
    throw;
  }
  forget(e);
  return out;
}

void EarlyLzma::drop(const std::uint8_t* base) {
  std::shared_ptr<Encoder> e;
  {
    const std::lock_guard lock(mutex_);
    auto it = live_.find(base);
    if (it == live_.end()) return;
    e = it->second;
  }
  cancel(e);
}

void EarlyLzma::stop() {
  std::map<const std::uint8_t*, std::shared_ptr<Encoder>> live;
  {
    const std::lock_guard lock(mutex_);
    stopped_ = true;
    live.swap(live_);
  }
  for (auto& [base, e] : live) e->cancelling = true;
  for (auto& [base, e] : live) {
    const std::lock_guard lock(e->mutex);
    e->done = true;
  }
}

std::size_t EarlyLzma::encoded(const std::shared_ptr<Encoder>& e) {
  const std::lock_guard lock(e->mutex);
  return e->fed;
}

zub::Result<zub::Bytes> EarlyCodecs::compress(std::uint8_t codec, zub::ByteView data) const {
  if (codec == codec::kLzma2)
    if (auto r = early_.finish(data)) return std::move(*r);
  return inner_.compress(codec, data);
}

}  // namespace pack
