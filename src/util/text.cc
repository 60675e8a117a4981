/*
 * Parses unsigned decimals and checks, repairs and escapes UTF-8, plus fixed-point and quoted
 * renderings for messages. One decoder, utf8_sequence, measures each sequence: is_utf8 stops at
 * its first zero, utf8_lossy replaces each invalid subpart it reports, and display_text escapes
 * controls in the repaired text, so all three agree on what is well-formed.
 */
#include "util/text.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>

namespace zub {

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Refuses before multiplying: with v = 1844674407370955161 the digit 5 passes (UINT64_MAX
    // itself) but 6 fails, since (UINT64_MAX - 6) / 10 is one less than v.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

namespace {

// Length of the well-formed sequence starting at s[i], or 0 with `bad` set to the
// length of the maximal invalid subpart (at least 1).
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& bad) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  bad = 1;
  if (c < 0x80) return 1;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  // lo and hi narrow only the first continuation byte, rejecting overlongs after E0 and F0,
  // surrogates after ED and values above U+10FFFF after F4; C0, C1, F5..FF and a stray
  // continuation byte reach the final else with bad = 1.
  if (c >= 0xC2 && c <= 0xDF) need = 1;
  else if (c == 0xE0) { need = 2; lo = 0xA0; }
  else if (c >= 0xE1 && c <= 0xEC) need = 2;
  else if (c == 0xED) { need = 2; hi = 0x9F; }
  else if (c >= 0xEE && c <= 0xEF) need = 2;
  else if (c == 0xF0) { need = 3; lo = 0x90; }
  else if (c >= 0xF1 && c <= 0xF3) need = 3;
  else if (c == 0xF4) { need = 3; hi = 0x8F; }
  else return 0;
  for (std::size_t k = 1; k <= need; ++k) {
    // Running out of input counts the lead byte and the continuations already accepted as one
    // subpart: E2 82 at the end gives bad = 2.
    if (i + k >= s.size()) { bad = k; return 0; }
    const unsigned char t = b(i + k);
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    // The wrong byte is not part of the subpart: E0 80 gives bad = 1, and the 80 is then judged on
    // its own.
    if (t < l || t > h) { bad = k; return 0; }
  }
  return need + 1;
}

}  // namespace

bool is_utf8(std::string_view bytes) {
  std::size_t i = 0, bad = 0;
  while (i < bytes.size()) {
    const std::size_t n = utf8_sequence(bytes, i, bad);
    // Only a zero length matters here; bad is not used.
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0, bad = 0;
  while (i < bytes.size()) {
    const std::size_t n = utf8_sequence(bytes, i, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Skipping exactly bad bytes gives one U+FFFD per maximal invalid subpart: E0 80 becomes
      // two, E2 82 at the end one.
      i += bad;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string display_text(std::string_view bytes) {
  // most names are printable ASCII: no second pass for them
  if (std::all_of(bytes.begin(), bytes.end(), [](char c) { return c >= 0x20 && c < 0x7F; }))
    return std::string(bytes);
  const std::string lossy = utf8_lossy(bytes);
  std::string out;
  out.reserve(lossy.size());
  for (std::size_t i = 0; i < lossy.size(); ++i) {
    const auto c = static_cast<unsigned char>(lossy[i]);
    if (c == '\t') out += "\\t";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c < 0x20 || c == 0x7F) out += fmt::format("\\x{:02x}", c);
    else if (c == 0xC2 && i + 1 < lossy.size() &&
             static_cast<unsigned char>(lossy[i + 1]) <= 0x9F) {
      // the lossy rendering is well-formed, so C2 is always followed by 80..BF
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(lossy[i + 1]));
      ++i;
    } else {
      out += lossy[i];
    }
  }
  return out;
}

std::string fixed(double v, int decimals) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // glibc prints the exact binary value correctly rounded, ties to even
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{{{:x}}}", c);
        else out += ch;
    }
  }
  out += '"';
  return out;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    // Two bytes carry 11 bits: 0xE9 gives C3 A9.
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // Three bytes carry 16 bits: 0x20AC gives E2 82 AC.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace zub
