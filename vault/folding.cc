/*
 * Unicode helpers over UTF-8 text, built on ICU: full case folding through an ICU UnicodeString,
 * splitting into terms at white space, and counting or slicing by code point. Counting and slicing
 * only test each byte for the continuation pattern, so they decode nothing. No state is shared,
 * and the functions can be called in any order.
 */
#include "vault/folding.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace zub::vault {
namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Byte offset of code point `n` of `text`, or its size when it has fewer.
std::size_t byte_of(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  // Each round steps over one lead byte and then its continuation bytes; for "aé" and n = 2 the
  // offset goes 0 -> 1 -> 3.
  while (i < text.size() && n > 0) {
    ++i;
    while (i < text.size() && is_continuation(static_cast<unsigned char>(text[i]))) ++i;
    --n;
  }
  return i;
}

bool is_separator(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) || (c >= 0x1C && c <= 0x1F); }

}  // namespace

std::string fold_case(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.foldCase(U_FOLD_CASE_DEFAULT);
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::vector<std::string> split_terms(std::string_view text) {
  std::vector<std::string> terms;
  std::string current;
  int32_t i = 0;
  const int32_t n = static_cast<int32_t>(text.size());
  while (i < n) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(text.data(), i, n, c);
    // A negative c marks an ill-formed sequence; its bytes stay inside the current term instead of
    // splitting it.
    if (c >= 0 && is_separator(c)) {
      if (!current.empty()) terms.push_back(std::move(current));
      current.clear();
    } else {
      current.append(text.substr(start, i - start));
    }
  }
  if (!current.empty()) terms.push_back(std::move(current));
  return terms;
}

std::size_t code_point_count(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) n += !is_continuation(static_cast<unsigned char>(c));
  return n;
}

std::string_view code_point_slice(std::string_view text, std::size_t begin, std::size_t end) {
  const std::size_t b = byte_of(text, begin);
  if (end <= begin) return text.substr(b, 0);
  // The end is counted from b, so the second walk only scans the slice's own bytes; an end past
  // the text clamps to its size.
  const std::size_t e = b + byte_of(text.substr(b), end - begin);
  return text.substr(b, e - b);
}

}  // namespace zub::vault
