// LSB-first bit writing into a byte vector the caller owns.
#pragma once

#include <cstdint>

#include "util/bytes.h"

namespace brindlet {

class BitWriter {
 public:
  // n (0..32) bits of value; spills 32 bits at a time once more than 32 are held.
  void write(zub::Bytes& out, std::uint32_t value, std::uint32_t n) {
    acc_ |= static_cast<std::uint64_t>(value) << bits_;
    bits_ += n;
    if (bits_ > 32) {
      const std::size_t at = out.size();
      out.resize(at + 4);
      const std::uint32_t low = static_cast<std::uint32_t>(acc_);
      out[at] = static_cast<std::uint8_t>(low);
      out[at + 1] = static_cast<std::uint8_t>(low >> 8);
      out[at + 2] = static_cast<std::uint8_t>(low >> 16);
      out[at + 3] = static_cast<std::uint8_t>(low >> 24);
      acc_ >>= 32;
      bits_ -= 32;
    }
  }
  // Zero bits up to a byte boundary, then the whole bytes out.
  void pad(zub::Bytes& out) {
    if (bits_ % 8 != 0) write(out, 0, 8 - bits_ % 8);
    flush_whole_bytes(out);
  }
  void flush_whole_bytes(zub::Bytes& out) {
    while (bits_ >= 8) {
      out.push_back(static_cast<std::uint8_t>(acc_));
      acc_ >>= 8;
      bits_ -= 8;
    }
  }
  std::uint32_t bits() const { return bits_; }

  // Writing many codes into room reserved beforehand: the same bits and the
  // same 32-bit spills as write(), through a raw pointer.
  class Burst {
   public:
    Burst(BitWriter& w, std::uint8_t* at) : w_(w), acc_(w.acc_), bits_(w.bits_), at_(at) {}
    void write(std::uint32_t value, std::uint32_t n) {
      acc_ |= static_cast<std::uint64_t>(value) << bits_;
      bits_ += n;
      if (bits_ > 32) {
        const auto low = static_cast<std::uint32_t>(acc_);
        at_[0] = static_cast<std::uint8_t>(low);
        at_[1] = static_cast<std::uint8_t>(low >> 8);
        at_[2] = static_cast<std::uint8_t>(low >> 16);
        at_[3] = static_cast<std::uint8_t>(low >> 24);
        at_ += 4;
        acc_ >>= 32;
        bits_ -= 32;
      }
    }
    // Hands the state back; returns the end of what was written.
    std::uint8_t* finish() {
      w_.acc_ = acc_;
      w_.bits_ = bits_;
      return at_;
    }

   private:
    BitWriter& w_;
    std::uint64_t acc_;
    std::uint32_t bits_;
    std::uint8_t* at_;
  };

 private:
  std::uint64_t acc_ = 0;
  std::uint32_t bits_ = 0;
};

}  // namespace brindlet
