/*
 * Implements Reader's reads. Each one checks with has() that its bytes lie inside the view before
 * advancing, so a failed read never moves the position, and every short read returns the one
 * truncation error.
 */
#include "format/reader.h"

#include "util/text.h"

namespace format {

zub::Error truncated() { return zub::Error::invalid_data("archive metadata is truncated"); }

zub::Result<std::uint8_t> Reader::u8() {
  if (!has(1)) return truncated();
  return data_[pos_++];
}

zub::Result<std::uint32_t> Reader::u32() {
  if (!has(4)) return truncated();
  const auto v = zub::load_le<std::uint32_t>(data_.data() + pos_);
  pos_ += 4;
  return v;
}

zub::Result<std::uint64_t> Reader::u64() {
  if (!has(8)) return truncated();
  const auto v = zub::load_le<std::uint64_t>(data_.data() + pos_);
  pos_ += 8;
  return v;
}

zub::Result<std::int64_t> Reader::i64() {
  auto v = u64();
  // Reuses u64's bounds check and error, then reinterprets the bits as two's complement, so eight
  // 0xFF bytes give -1.
  if (!v.ok()) return std::move(v).take_error();
  return static_cast<std::int64_t>(*v);
}

zub::Result<zub::ByteView> Reader::take(std::uint64_t n) {
  if (!has(n)) return truncated();
  // has(n) has proved that n fits in the remaining bytes, so the casts to size_t cannot cut n
  // short.
  const zub::ByteView v = data_.subspan(pos_, static_cast<std::size_t>(n));
  pos_ += static_cast<std::size_t>(n);
  return v;
}

zub::Result<std::string> Reader::str() {
  const std::uint32_t n = ZUB_TRY(u32());
  const zub::ByteView b = ZUB_TRY(take(n));
  const std::string_view text = zub::as_text(b);
  // Only valid UTF-8 is returned, copied from the view into a new string.
  if (!zub::is_utf8(text)) return zub::Error::invalid_data("file name is not UTF-8");
  return std::string(text);
}

}  // namespace format
