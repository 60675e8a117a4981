/*
 * Builds the context model's tables and advances the model by one byte. end_byte stores the byte,
 * updates the rolling recent bytes, word state and record state, and hashes eleven contexts and,
 * inside a PNG-like image, five pixel contexts. It then locates and prefetches each context's
 * bucket and updates the two match models while those loads are pending. Finally it claims a slot
 * in each bucket. claim_slots reads the keys and bucket pointers that locate_slots stores, so it
 * must run after it.
 */
#include "cm_model.h"

#include <algorithm>

#include "cm_slots.h"

namespace zub_cm {

namespace {

constexpr std::size_t kOrder1Size = 65536;

// Seeds that keep the contexts apart even when their inputs coincide.
constexpr std::uint32_t kContextSeed[Model::kContexts] = {
    0x3C6EF362u, 0xDAA66D13u, 0x78DDE6C4u, 0xB54CDA26u, 0x538453D7u, 0xF1BBCD88u,
    0x8FF34739u, 0x2E2AC0EAu, 0x6A99B44Cu, 0xA708A7AEu, 0x4540215Fu};

inline void prefetch(const void* p) { __builtin_prefetch(p, 1, 3); }

}  // namespace

// Level sets the table sizes: 2^(16 + level) words per context and 2^(15 + level) per image
// context. Image contexts are enabled from version 2 and the confidence table up to version 2.
// Version 3 adds a mixer threshold of 96 and 25 mixer inputs. A threshold of -1 can never contain
// an error, so earlier versions always train.
Model::Model(int level, std::uint64_t size, int version)
    : table_mask_((std::uint32_t{1} << (16 + level)) - 1),
      image_mask_((std::uint32_t{1} << (15 + level)) - 1),
      image_enabled_(version >= 2),
      confidence_enabled_(version <= 2),
      mixer_threshold_(version >= 3 ? 96 : -1),
      stretch_(stretch_table().v.data()),
      history_memory_(std::max<std::uint64_t>(size, 1), size >= (std::uint64_t{1} << 22)),
      history_(history_memory_.as<std::uint8_t>()),
      direct_memory_(sizeof(std::uint32_t) * (256 + kOrder1Size), false),
      order0_(direct_memory_.as<std::uint32_t>()),
      order1_(order0_ + 256),
      context_memory_(sizeof(std::uint32_t) * kContexts * (std::size_t{table_mask_} + 1),
                      wants_huge_pages(size, sizeof(std::uint32_t) * kContexts * (std::size_t{table_mask_} + 1))),
      contexts_(context_memory_.as<std::uint32_t>()),
      match_a_(6, level, size),
      match_b_(24, level, size),
      mixer_(version >= 3 ? 25 : 36),
      apm1_(256),
      apm2_(65536) {
  // The order-0 and order-1 counters share one block: 256 entries, then 65536.
  std::fill_n(order0_, 256 + kOrder1Size, kCounterInit);
  if (confidence_enabled_) {
    confidence_memory_ = ZeroMemory(sizeof(std::uint32_t) * kContexts * 512, false);
    confidence_ = confidence_memory_.as<std::uint32_t>();
    for (std::uint32_t i = 0; i < kContexts * 512; ++i) {
      // Each group of 32 entries starts at the odd multiples 1, 3, ..., 63 of 2^26.
      confidence_[i] = (2 * (i % 32) + 1) << 26;
    }
  }
  if (image_enabled_) {
    const std::size_t bytes = sizeof(std::uint32_t) * kImageContexts * (std::size_t{image_mask_} + 1);
    image_memory_ = ZeroMemory(bytes, wants_huge_pages(size, bytes));
    images_ = image_memory_.as<std::uint32_t>();
  }
  // The match models, mixers and maps were built in the initialiser list;
  // their order there does not matter since none reads another.
  new_nibble();
  // The constructor calls predict once before any bit is coded.
  predict();
}

void Model::locate_slots() {
  nibble_ = 1;
  const std::uint32_t c0_key = c0_ * kP2;
  // Clearing the low bits aligns each bucket to kBucketWords words within its context's own region
  // of table_mask_ + 1 words.
  const std::uint32_t bucket_mask = table_mask_ & ~(kBucketWords - 1);
  // Ask for every bucket before resolving any, so the cache misses overlap.
  // Buckets are 128-byte aligned: asking for the first line is enough where
  // the hardware fetches lines in pairs, and more requests would only stall
  // on the miss buffers.
  for (int i = 0; i < kContexts; ++i) {
    keys_[i] = fin(c0_key ^ (hashes_[i] * kG));
    buckets_[i] = contexts_ + static_cast<std::size_t>(i) * (std::size_t{table_mask_} + 1) +
                  (bucket_mask & keys_[i]);
    prefetch(buckets_[i]);
  }
  if (image_active_) {
    const std::uint32_t image_bucket_mask = image_mask_ & ~(kBucketWords - 1);
    for (int j = 0; j < kImageContexts; ++j) {
      image_keys_[j] = fin(c0_key ^ (image_hashes_[j] * kG));
      image_buckets_[j] = images_ + static_cast<std::size_t>(j) * (std::size_t{image_mask_} + 1) +
                          (image_bucket_mask & image_keys_[j]);
      prefetch(image_buckets_[j]);
    }
  }
}

void Model::prefetch_second_half() const {
  const std::uint32_t bucket_mask = table_mask_ & ~(kBucketWords - 1);
  // Prefetches the buckets for both values of the next bit, c0 shifted left with 0 and with 1, in
  // every context.
  for (std::uint32_t y = 0; y < 2; ++y) {
    const std::uint32_t c0_key = ((c0_ << 1) | y) * kP2;
    for (int i = 0; i < kContexts; ++i) {
      const std::uint32_t key = fin(c0_key ^ (hashes_[i] * kG));
      prefetch(contexts_ + static_cast<std::size_t>(i) * (std::size_t{table_mask_} + 1) +
               (bucket_mask & key));
    }
  }
}

void Model::claim_slots() {
  // Runs after locate_slots, once the prefetched buckets have had time to arrive.
  for (int i = 0; i < kContexts; ++i) slots_[i] = choose_slot(buckets_[i], keys_[i]);
  if (image_active_) {
    for (int j = 0; j < kImageContexts; ++j) {
      image_slots_[j] = choose_slot(image_buckets_[j], image_keys_[j]);
    }
  }
}

void Model::end_byte(std::uint32_t c) {
  history_[pos_] = static_cast<std::uint8_t>(c);
  ++pos_;
  // prev4 takes the byte that leaves last4: with last4 0x11223344 and c 0x55, last4 becomes
  // 0x22334455 and 0x11 enters prev4.
  prev4_ = (prev4_ << 8) | (last4_ >> 24);
  last4_ = (last4_ << 8) | c;

  // The match models' keys come first so that their table slots are on the
  // way while the contexts are hashed.
  const std::uint32_t key_a = fin((last4_ * kG) ^ ((prev4_ & 0xFFFF) * kP2) ^ 0x5DAD7C9Fu);
  std::uint32_t key_b = 0;
  // The second match model hashes the last 24 bytes; until 24 bytes exist, its key is 0.
  if (pos_ >= 24) {
    std::uint32_t hb = 0;
    for (const std::uint8_t* p = history_ + pos_ - 24; p != history_ + pos_; ++p) {
      hb = (hb + *p) * 0x2F0B4C27u + 0x2F0B4C27u;
    }
    key_b = fin((hb * kG) ^ 0xCCF9480Bu);
  }
  prefetch(match_a_.slot_of(key_a));
  prefetch(match_b_.slot_of(key_b));

  // Bytes 128 and up count as letters; upper case is folded to lower case before the word hash.
  const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 128;
  if (letter) {
    const std::uint32_t lower = (c >= 'A' && c <= 'Z') ? c + 32 : c;
    word_ = (word_ ^ lower) * 0x01000193u;
  } else if (word_ != 0) {
    prev_word_ = word_;
    word_ = 0;
  }

  const auto pos32 = static_cast<std::uint32_t>(pos_);
  std::uint32_t* h = hashes_;
  // The contexts are, in order: orders 2, 3 and 4; order 4 with two earlier bytes; the word; the
  // word pair; the second-to-last byte with the position modulo 4; the third and fourth bytes
  // back; and order 8.
  h[0] = fin(((last4_ & 0xFFFF) * kP2) ^ kContextSeed[0]);
  h[1] = fin(((last4_ & 0xFFFFFF) * kP2) ^ kContextSeed[1]);
  h[2] = fin((last4_ * kP2) ^ kContextSeed[2]);
  h[3] = fin((last4_ * kP2) ^ ((prev4_ & 0xFFFF) * kP3) ^ kContextSeed[3]);
  h[4] = fin((word_ != 0 ? word_ * kP2 : c * kP3) ^ kContextSeed[4]);
  h[5] = fin((word_ * kP2) ^ (prev_word_ * kP3) ^ kContextSeed[5]);
  h[6] = fin(((last4_ & 0xFF00) * kP2) ^ ((pos32 & 3) * kP3) ^ kContextSeed[6]);
  h[7] = fin(((last4_ & 0xFFFF0000) * kP2) ^ kContextSeed[7]);
  h[8] = fin((last4_ * kP2) ^ (prev4_ * kP3) ^ kContextSeed[8]);

  detect_record(c);
  // r1 and r2 are the bytes one and two record lengths back; both are 0 while no record length is
  // known.
  const std::uint32_t r1 = rlen_ != 0 ? history_back(rlen_) : 0;
  const std::uint32_t r2 = rlen_ != 0 ? history_back(std::uint64_t{2} * rlen_) : 0;
  h[9] = fin(((r1 | (r2 << 8)) * kP2) ^ (rlen_ * kP3) ^ kContextSeed[9]);
  h[10] = fin(((r1 | (c << 8)) * kP2) ^ (rlen_ * kP3) ^ kContextSeed[10]);

  if (image_enabled_) detect_image(c);

  // The next half-byte's slots depend only on the hashes, not on what the
  // match models do with this byte: request them now, resolve them after.
  c0_ = 1;
  bit_count_ = 0;
  // The first half-byte's slots depend only on c0 and the hashes, so they can be requested before
  // the match models update.
  locate_slots();

  match_a_.update_byte(history_, pos_, key_a);
  match_b_.update_byte(history_, pos_, key_b);
  claim_slots();
}

// Keeps the last four positions of each byte value. When the current gap d, from 2 to 65535,
// equals the three gaps before it, d becomes the candidate; more than 16 further confirmations
// with no other candidate in between make it the record length. Example: a byte seen at 10, 20, 30
// and 40 and now at 50 gives d = 10.
void Model::detect_record(std::uint32_t c) {
  std::uint32_t* q = last_seen_[c];
  const auto here = static_cast<std::uint32_t>(pos_);
  const std::uint32_t d = here - q[0];
  if (d >= 2 && d <= 65535 && d == q[0] - q[1] && d == q[1] - q[2] && d == q[2] - q[3]) {
    if (d == candidate_) {
      ++repeats_;
      if (repeats_ > 16) rlen_ = d;
    } else {
      candidate_ = d;
      repeats_ = 0;
    }
  }
  q[3] = q[2];
  q[2] = q[1];
  q[1] = q[0];
  q[0] = here;
}

void Model::detect_image(std::uint32_t c) {
  // budget_ counts down the bytes for which the image contexts stay on.
  if (budget_ != 0) --budget_;
  if (remaining_ >= 1) {
    // The 13 bytes after IHDR fill capture_ from index 0: width and height big-endian, then depth,
    // colour type and, at index 12, interlace.
    capture_[13 - remaining_] = static_cast<std::uint8_t>(c);
    --remaining_;
    if (remaining_ == 0) {
      const auto be32 = [this](int at) {
        return (std::uint32_t{capture_[at]} << 24) | (std::uint32_t{capture_[at + 1]} << 16) |
               (std::uint32_t{capture_[at + 2]} << 8) | std::uint32_t{capture_[at + 3]};
      };
      const std::uint32_t width = be32(0);
      const std::uint32_t height = be32(4);
      const std::uint32_t depth = capture_[8];
      const std::uint32_t colour = capture_[9];
      const std::uint32_t interlace = capture_[12];
      std::uint32_t channels = 0;
      // Colour types map to channel counts as PNG defines them; any other type leaves 0, and no
      // image is started.
      switch (colour) {
        case 0: channels = 1; break;
        case 2: channels = 3; break;
        case 3: channels = 1; break;
        case 4: channels = 2; break;
        case 6: channels = 4; break;
        default: break;
      }
      const bool depth_ok = depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
      if (depth_ok && channels != 0 && interlace == 0 && width != 0 && height != 0) {
        const std::uint64_t bits = std::uint64_t{depth} * width * channels;
        if (bits <= 0x1FFFFF8u) {
          // A row is its bytes plus one filter byte: width 100, depth 8 and 3 channels give 2400
          // bits, 300 bytes, stride 301 and bpp 3. bpp is never below one byte.
          stride_ = static_cast<std::uint32_t>(((bits + 7) >> 3) + 1);
          bpp_ = std::max<std::uint32_t>(channels * depth, 8) >> 3;
          // The image contexts stay on for the image's bytes plus 65536 more.
          budget_ = std::min<std::uint64_t>(std::uint64_t{stride_} * height, 0xFFFFFF0000ull) + 65536;
        }
      }
    }
  } else if (last4_ == 0x49484452u) {  // "IHDR"
    remaining_ = 13;
  }
  // Pixel contexts start only after two full rows, so that the up and up-left bytes lie in the
  // coded history.
  image_active_ = budget_ != 0 && pos_ > std::uint64_t{2} * stride_;
  if (!image_active_) return;
  const std::uint32_t left = history_back(bpp_);
  const std::uint32_t up = history_back(stride_);
  const std::uint32_t up_left = history_back(std::uint64_t{stride_} + bpp_);
  const std::uint32_t up_right =
      stride_ > bpp_ ? history_back(stride_ - bpp_) : 0;  // a distance of 0 or less reads 0
  above_ = up;
  std::uint32_t* m = image_hashes_;
  m[0] = fin(((left | (up << 8)) * kP2) ^ 0x5C5581D4u);
  m[1] = fin(((up | (up_left << 8) | (up_right << 16)) * kP2) ^ 0xFA8CFB85u);
  // g is left + up - up_left, clamped to 0..255: left 10, up 20 and up_left 5 give 25.
  const std::int32_t g = std::clamp(static_cast<std::int32_t>(left + up) - static_cast<std::int32_t>(up_left), 0, 255);
  m[2] = fin((static_cast<std::uint32_t>(g) * kP2) ^ (((up - up_left) & 255) * kP3) ^ 0x98C47536u);
  m[3] = fin(((left | (up << 8) | (up_left << 16)) * kP2) ^ 0x36FBEEE7u);
  m[4] = fin(((left | (c << 8) | (up << 16)) * kP2) ^ 0xD5336898u);
}

}  // namespace zub_cm
