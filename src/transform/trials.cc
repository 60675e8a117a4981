/*
 * Offers a file to each entry of a table and screens the stored form against the entry's limits
 * and accept rule. A stored form is kept only when restore_from rebuilds the file byte for byte.
 * restore_from itself checks the limits before decoding and turns any exception into an
 * invalid-data error. Every encoder and decoder runs inside a QuietScope, with everything it
 * throws caught. trials and restore bind these two procedures to REGISTRY, and restore_memory
 * estimates how much memory a restore holds at its peak.
 */
#include "transform/trials.h"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "transform/jpeg_entry.h"
#include "transform/quiet.h"
#include "transform/trials_internal.h"
#include "util/platform.h"

namespace transform {
namespace internal {
namespace {

// Builds the elapsed monotonic time from separate second and nanosecond differences; going from
// 1.9 s to 2.1 s gives 1 s minus 800 ms, which is 200 ms.
std::chrono::nanoseconds since(const timespec& t0) {
  const timespec t1 = zub::platform::current().monotonic();
  const std::chrono::nanoseconds d = std::chrono::seconds(t1.tv_sec - t0.tv_sec) +
                                     std::chrono::nanoseconds(t1.tv_nsec - t0.tv_nsec);
  // A difference that comes out negative is clamped to zero, so recorded timings are never
  // negative.
  return d.count() < 0 ? std::chrono::nanoseconds(0) : d;
}

// The encoder under QUIET; any exception means no stored form.
std::optional<zub::Bytes> run_encoder(const Transform& t, zub::ByteView data) {
  // The scope opens before the try, so QUIET is restored whether encode returns or throws.
  QuietScope quiet;
  try {
    return t.encode(data);
  } catch (...) {
    return std::nullopt;
  }
}

// These are the checks restore_from makes before decoding. For example, bcj-x86 with original 1000
// and stored 999 fails the length-preserving test.
bool within_limits(const Transform& t, std::uint64_t original, std::uint64_t stored) {
  return stored <= t.max_stored && original <= t.max_original &&
         (t.may_expand || stored <= original) && (!t.length_preserving || stored == original);
}

}  // namespace

std::vector<Trial> run_trials(std::span<const Transform> entries, zub::ByteView data) {
  std::vector<Trial> out;
  if (data.size() < kMinTrialLength) return out;
  for (const Transform& t : entries) {
    // An entry skipped here records no Trial. The length test comes first, so detect never sees a
    // file above max_original.
    if (data.size() > t.max_original || !t.detect(data)) continue;

    const timespec t0 = zub::platform::current().monotonic();
    std::optional<zub::Bytes> stored = run_encoder(t, data);
    if (stored) {
      const std::uint64_t s = stored->size();
      // These are the same limits as within_limits plus the entry's accept rule. A form that fails
      // them is dropped, but its Trial is still recorded with its encode time.
      if (s > t.max_stored || (!t.may_expand && s > data.size()) ||
          (t.length_preserving && s != data.size()) || !t.accept(data.size(), s))
        stored.reset();
    }
    Trial trial;
    trial.encode_time = since(t0);
    trial.id = t.id;

    const timespec t2 = zub::platform::current().monotonic();
    if (stored) {
      // The check goes through the same table and restore path that unpacking uses, so a kept form
      // is exactly one that restore can rebuild.
      const auto rebuilt = restore_from(entries, t.id, *stored, data.size());
      // The length is compared first, so std::equal reads no more of data than it holds.
      const bool same = rebuilt.ok() && rebuilt->size() == data.size() &&
                        std::equal(rebuilt->begin(), rebuilt->end(), data.begin());
      if (!same) stored.reset();
    }
    trial.decode_time = since(t2);
    const bool succeeded = stored.has_value();
    trial.stored = std::move(stored);
    out.push_back(std::move(trial));
    // Trials stop at the first entry whose form was kept, which is why only the last Trial can
    // hold bytes.
    if (succeeded) break;
  }
  return out;
}

zub::Result<zub::Bytes> restore_from(std::span<const Transform> entries, std::uint8_t id,
                                     zub::ByteView stored, std::uint64_t original_length) {
  const auto it = std::find_if(entries.begin(), entries.end(),
                               [id](const Transform& t) { return t.id == id; });
  // Id 0 is refused even if a table lists an entry with that id.
  if (id == 0 || it == entries.end()) return zub::Error::invalid_data("unknown file transform");
  const Transform& t = *it;
  // Checking before the decoder runs means an oversized stored form or claimed length is refused
  // without decoding anything.
  if (!within_limits(t, original_length, stored.size()))
    return zub::Error::invalid_data("transform exceeds limits");

  // If this is still empty after the block, the decoder threw.
  std::optional<zub::Result<zub::Bytes>> rebuilt;
  {
    QuietScope quiet;
    try {
      rebuilt.emplace(t.decode(stored, original_length));
    } catch (...) {
      // the fault's payload is dropped unseen
    }
  }
  if (!rebuilt)
    return zub::Error::invalid_data(
        fmt::format("{} decoder crashed while rebuilding a file", t.name));
  // The decoder's own error is passed through unchanged.
  if (!rebuilt->ok()) return std::move(*rebuilt).take_error();
  if (rebuilt->value().size() != original_length)
    return zub::Error::invalid_data(fmt::format("{} reconstruction length mismatch", t.name));
  return std::move(*rebuilt).value();
}

}  // namespace internal

std::vector<Trial> trials(zub::ByteView data) { return internal::run_trials(REGISTRY, data); }

zub::Result<zub::Bytes> restore(std::uint8_t id, zub::ByteView stored,
                                std::uint64_t original_length) {
  return internal::restore_from(REGISTRY, id, stored, original_length);
}

std::uint64_t restore_memory(std::uint8_t id, zub::ByteView stored, std::uint64_t original_length) {
  // The baseline counts the stored form and the rebuilt original, both held at once.
  const std::uint64_t whole = stored.size() + original_length;
  switch (id) {
    case 2:
      try {
        return jpeg_decode_memory(stored, original_length);
      } catch (...) {  // reading the header ran out of memory: the decoder will too
        return whole;
      }
    case 1:
      // The re-encoder's hash chains, predictors and token lists. Measured on
      // Debian's gzip files: ~100 KiB for the smallest, up to 2.7 times the
      // stored form for big ones (a flat 4 MiB was ten times too much for the
      // many small ones, and about half of what the biggest took).
      return whole + (1u << 20) + 3 * stored.size();
    case 3:
      return whole;
    default:
      // An unknown id fails before any decoding, so only the stored bytes are held.
      return stored.size();
  }
}

}  // namespace transform
