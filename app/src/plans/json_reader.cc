/*
 * Implements the non-template parts of Reader, a cursor that advances index_ through a string_view
 * as callers ask for values of given types. Each read skips white space, checks the first byte,
 * then either parses the value or reports what stood there through invalid_type_here. Failures
 * carry a byte offset: error() uses index_, peek_error() one past it (clamped to the text), and
 * fix() fills in index_ only when no offset is set yet. remaining_depth_ drops on each opened
 * array or object and must be raised again on every way out, so nesting stays bounded.
 */
#include "plans/json_reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "util/text.h"

namespace plans::json {

namespace {

// Shortest round-trip digits, written out in plain decimal with at least one
// digit after the point ("18446744073709551616.0", "4.5", "0.0000001").
std::string plain_double(double v) {
  // Shortest scientific form, e.g. 4.5 gives "4.5e+00" and 1e-7 gives "1e-07"; the rest of the
  // function moves the point to make plain decimal.
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, r.ptr);
  std::string sign;
  if (!s.empty() && s[0] == '-') {
    sign = "-";
    s.erase(0, 1);
  }
  const auto e = s.find('e');
  // atoi reads the exponent's own sign, so "+00" is 0 and "-07" is -7.
  const int exp = std::atoi(s.c_str() + e + 1);
  std::string digits = s.substr(0, e);
  // Dropping the point leaves the mantissa digits alone: "4.5" becomes "45".
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  // value = 0.d1d2d3... * 10^(exp+1)
  const int point = exp + 1;
  std::string out;
  // Worked cases: 1e-7 has point -6, giving "0." plus six zeros plus "1"; 1000 has digits "1" and
  // point 4, giving "1000.0"; 4.5 has point 1 inside "45", giving "4.5"; zero gives "0.0".
  if (point <= 0) {
    out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
  } else {
    out = digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  return sign + out;
}

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// -1 marks a byte that is not a hex digit; hex4 turns it into "invalid escape".
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Doubles go through plain_double, so 1e3 is named "floating point `1000.0`" rather than in
// exponent form.
std::string describe_number(const Number& n) {
  switch (n.kind) {
    case Number::U64: return fmt::format("integer `{}`", n.u);
    case Number::I64: return fmt::format("integer `{}`", n.i);
    case Number::F64: return fmt::format("floating point `{}`", plain_double(n.f));
  }
  // Reached only for a kind outside the enum.
  return {};
}

// Sequences and maps are named by kind alone, as read_content keeps nothing of their contents.
std::string Content::unexpected() const {
  switch (kind) {
    case Null: return "null";
    case Bool: return fmt::format("boolean `{}`", b ? "true" : "false");
    case Num: return describe_number(num);
    case Str: return "string " + zub::debug_quoted(str);
    case Seq: return "sequence";
    case Map: return "map";
  }
  return {};
}

// These carry no offset; read_object's fix, or here(), gives them the reader's position when they
// surface.
ReadError Reader::missing_field(std::string_view key) { return {fmt::format("missing field `{}`", key), {}}; }
ReadError Reader::duplicate_field(std::string_view key) { return {fmt::format("duplicate field `{}`", key), {}}; }
// Variants {"a", "b"} make the list "`a`, `b`".
ReadError Reader::unknown_variant(std::string_view found, std::initializer_list<std::string_view> variants) {
  std::string list;
  for (const auto v : variants) {
    if (!list.empty()) list += ", ";
    list += fmt::format("`{}`", v);
  }
  return {fmt::format("unknown variant `{}`, expected one of {}", found, list), {}};
}
ReadError Reader::invalid_type(std::string_view unexpected, std::string_view expected) {
  return {fmt::format("invalid type: {}, expected {}", unexpected, expected), {}};
}
ReadError Reader::invalid_value(std::string_view unexpected, std::string_view expected) {
  return {fmt::format("invalid value: {}, expected {}", unexpected, expected), {}};
}

// A -1 gives "invalid value: integer `-1`"; 5000000000 with max UINT32_MAX gives invalid value
// too; "-0" reads as I64 zero and is accepted as 0; any double such as 1.0 is an invalid type, not
// an invalid value.
ReadResult<std::uint64_t> Reader::to_unsigned(const Number& n, std::uint64_t max, std::string_view expected) {
  switch (n.kind) {
    case Number::U64:
      if (n.u <= max) return n.u;
      return invalid_value(describe_number(n), expected);
    case Number::I64:
      if (n.i >= 0 && static_cast<std::uint64_t>(n.i) <= max) return static_cast<std::uint64_t>(n.i);
      return invalid_value(describe_number(n), expected);
    case Number::F64: break;
  }
  return invalid_type(describe_number(n), expected);
}

std::string Reader::describe(const ReadError& e) const {
  if (!e.at) return e.message;
  const std::size_t at = std::min(*e.at, text_.size());
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < at; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format("{} at line {} column {}", e.message, line, at - line_start);
}

// Only the four JSON white space bytes are skipped; the byte returned is not consumed.
std::optional<unsigned char> Reader::skip_ws() {
  while (index_ < text_.size()) {
    const char c = text_[index_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
    ++index_;
  }
  return peek();
}

// Starting from 128, the 128th nested enter reaches zero and fails, so 127 levels nest; the
// counter is put back on failure, and callers raise it again when they leave.
ReadResult<void> Reader::enter() {
  if (--remaining_depth_ == 0) {
    ++remaining_depth_;
    return peek_error("recursion limit exceeded");
  }
  return {};
}

// Called with the first letter already consumed; on a mismatch the offset lies just past the wrong
// byte.
ReadResult<void> Reader::ident(std::string_view rest) {
  for (const char want : rest) {
    if (index_ >= text_.size()) return error("EOF while parsing a value");
    const char got = text_[index_++];
    if (got != want) return error("expected ident");
  }
  return {};
}

ReadResult<Number> Reader::parse_number(bool positive) {
  // For a negative number the '-' was consumed by the caller, so start steps back one byte to keep
  // it in the span.
  const std::size_t start = index_ - (positive ? 0 : 1);
  if (index_ >= text_.size()) return error("EOF while parsing a value");
  const unsigned char first = static_cast<unsigned char>(text_[index_++]);
  bool integer = true;
  // A leading zero cannot be followed by another digit: "01" fails.
  if (first == '0') {
    if (auto p = peek(); p && is_digit(*p)) return peek_error("invalid number");
  } else if (first >= '1' && first <= '9') {
    while (auto p = peek()) {
      if (!is_digit(*p)) break;
      ++index_;
    }
  } else {
    return error("invalid number");
  }
  if (auto p = peek(); p && *p == '.') {
    integer = false;
    ++index_;
    bool digit = false;
    while (auto q = peek()) {
      if (!is_digit(*q)) break;
      ++index_;
      digit = true;
    }
    // A point needs at least one digit after it; the message tells "1." at the end of the text
    // apart from "1.x".
    if (!digit) return peek() ? peek_error("invalid number") : peek_error("EOF while parsing a value");
  }
  if (auto p = peek(); p && (*p == 'e' || *p == 'E')) {
    integer = false;
    ++index_;
    if (auto s = peek(); s && (*s == '+' || *s == '-')) ++index_;
    if (index_ >= text_.size()) return error("EOF while parsing a value");
    // An exponent, after its optional sign, needs at least one digit: "1e" and "1e+" fail.
    if (!is_digit(static_cast<unsigned char>(text_[index_++]))) return error("invalid number");
    while (auto q = peek()) {
      if (!is_digit(*q)) break;
      ++index_;
    }
  }
  const std::string_view span = text_.substr(start, index_ - start);
  Number n;
  if (integer) {
    // Negative digits are parsed without the sign, then negated.
    const auto digits = positive ? span : span.substr(1);
    if (const auto u = zub::parse_u64(digits)) {
      if (positive) {
        n.kind = Number::U64;
        n.u = *u;
        return n;
      }
      // The magnitude 2^63 cannot be negated as int64, so "-9223372036854775808" is set to
      // INT64_MIN directly; a larger magnitude falls through to a double.
      if (*u <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
        n.kind = Number::I64;
        n.i = *u == static_cast<std::uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<std::int64_t>(*u);
        return n;
      }
    }
  }
  n.kind = Number::F64;
  // The span is copied because strtod needs a NUL-terminated string.
  n.f = std::strtod(std::string(span).c_str(), nullptr);
  // A value too large for a double, such as 1e400, becomes infinity and is rejected.
  if (std::isinf(n.f)) return error("number out of range");
  return n;
}

// After the opening quote. `validate`: the text must be UTF-8 and surrogate
// escapes paired (a skipped value is only checked for its syntax).
ReadResult<std::string> Reader::parse_str(bool validate) {
  // Raw bytes are copied as they stand; with `validate` the whole result is checked as UTF-8 once
  // the closing quote is reached.
  std::string out;
  for (;;) {
    if (index_ >= text_.size()) return error("EOF while parsing a string");
    const unsigned char c = static_cast<unsigned char>(text_[index_]);
    if (c == '"') {
      ++index_;
      if (validate && !zub::is_utf8(out)) return error("invalid unicode code point");
      return out;
    }
    // Raw bytes below 0x20 are never allowed inside a string.
    if (c < 0x20) {
      ++index_;
      return error("control character (\\u0000-\\u001F) found while parsing a string");
    }
    if (c != '\\') {
      out += static_cast<char>(c);
      ++index_;
      continue;
    }
    ++index_;
    if (index_ >= text_.size()) return error("EOF while parsing a string");
    const char e = text_[index_++];
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        // Takes exactly four hex digits; if fewer than four bytes remain, the reader moves to the
        // end of the text before reporting EOF.
        auto hex4 = [&]() -> ReadResult<std::uint32_t> {
          if (index_ + 4 > text_.size()) {
            index_ = text_.size();
            return error("EOF while parsing a string");
          }
          std::uint32_t v = 0;
          for (int k = 0; k < 4; ++k) {
            const int h = hex_value(static_cast<unsigned char>(text_[index_++]));
            if (h < 0) return error("invalid escape");
            v = v * 16 + static_cast<std::uint32_t>(h);
          }
          return v;
        };
        auto n1 = hex4();
        if (!n1.ok()) return std::move(n1).take_error();
        std::uint32_t cp = *n1;
        // Without `validate` the escaped code point is not appended, as a skipped value's text is
        // thrown away.
        if (!validate) break;
        // A trailing surrogate with no leading one before it is rejected.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return error("lone leading surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (index_ >= text_.size()) return error("EOF while parsing a string");
          if (text_[index_] != '\\') return error("unexpected end of hex escape");
          ++index_;
          if (index_ >= text_.size()) return error("EOF while parsing a string");
          if (text_[index_] != 'u') return error("unexpected end of hex escape");
          ++index_;
          auto n2 = hex4();
          if (!n2.ok()) return std::move(n2).take_error();
          if (*n2 < 0xDC00 || *n2 > 0xDFFF) return error("lone leading surrogate in hex escape");
          cp = (((cp - 0xD800) << 10) | (*n2 - 0xDC00)) + 0x10000;
        }
        zub::append_utf8(out, cp);
        break;
      }
      default: return error("invalid escape");
    }
  }
}

// The found value of a wrong type, consumed as far as its kind is known
// (scalars whole, arrays and objects not at all), with the position after it.
ReadError Reader::invalid_type_here(std::string_view expected) {
  // Scalars are consumed so the failure's offset lies after them; a '[' or '{' is named but not
  // read.
  const auto c = peek();
  std::string unexpected;
  if (!c) return peek_error("EOF while parsing a value");
  switch (*c) {
    case 'n':
      ++index_;
      if (auto r = ident("ull"); !r.ok()) return std::move(r).take_error();
      unexpected = "null";
      break;
    case 't':
      ++index_;
      if (auto r = ident("rue"); !r.ok()) return std::move(r).take_error();
      unexpected = "boolean `true`";
      break;
    case 'f':
      ++index_;
      if (auto r = ident("alse"); !r.ok()) return std::move(r).take_error();
      unexpected = "boolean `false`";
      break;
    case '"': {
      ++index_;
      auto s = parse_str(true);
      if (!s.ok()) return std::move(s).take_error();
      unexpected = "string " + zub::debug_quoted(*s);
      break;
    }
    case '[': unexpected = "sequence"; break;
    case '{': unexpected = "map"; break;
    default:
      if (*c == '-' || is_digit(*c)) {
        if (*c == '-') ++index_;
        auto n = parse_number(*c != '-');
        if (!n.ok()) return std::move(n).take_error();
        unexpected = describe_number(*n);
        break;
      }
      return peek_error("expected value");
  }
  return fix(invalid_type(unexpected, expected));
}

ReadResult<std::string> Reader::read_string(std::string_view expected) {
  const auto c = skip_ws();
  if (!c) return peek_error("EOF while parsing a value");
  // A wrong first byte is reported as the value it starts, e.g. "invalid type: integer `5`,
  // expected a string".
  if (*c != '"') return invalid_type_here(expected);
  ++index_;
  return parse_str(true);
}

ReadResult<bool> Reader::read_bool() {
  const auto c = skip_ws();
  if (!c) return peek_error("EOF while parsing a value");
  if (*c == 't' || *c == 'f') {
    ++index_;
    // Only "true" or "false" in full pass; "tru" at the end of the text is an EOF failure.
    if (auto r = ident(*c == 't' ? "rue" : "alse"); !r.ok()) return std::move(r).take_error();
    return *c == 't';
  }
  return invalid_type_here("a boolean");
}

ReadResult<Number> Reader::read_number(std::string_view expected) {
  const auto c = skip_ws();
  if (!c) return peek_error("EOF while parsing a value");
  // The sign is consumed here, as parse_number(false) expects.
  if (*c == '-') {
    ++index_;
    return parse_number(false);
  }
  if (is_digit(*c)) return parse_number(true);
  return invalid_type_here(expected);
}

ReadResult<std::uint64_t> Reader::read_unsigned(std::uint64_t max, std::string_view expected) {
  auto n = read_number(expected);
  if (!n.ok()) return std::move(n).take_error();
  auto v = to_unsigned(*n, max, expected);
  // to_unsigned's errors have no offset; fix places them just after the number just read.
  if (!v.ok()) return fix(std::move(v).take_error());
  return v;
}

ReadResult<std::int64_t> Reader::read_i64() {
  auto n = read_number("i64");
  if (!n.ok()) return std::move(n).take_error();
  switch (n->kind) {
    case Number::I64: return n->i;
    case Number::U64:
      // A non-negative value up to INT64_MAX fits; 9223372036854775808 written without a sign is
      // an invalid value for i64.
      if (n->u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(n->u);
      return fix(invalid_value(describe_number(*n), "i64"));
    case Number::F64: break;
  }
  return fix(invalid_type(describe_number(*n), "i64"));
}

ReadResult<bool> Reader::take_null() {
  const auto c = skip_ws();
  // White space is consumed even when no null follows, and the other value is left for the caller
  // to read.
  if (!c || *c != 'n') return false;
  ++index_;
  if (auto r = ident("ull"); !r.ok()) return std::move(r).take_error();
  return true;
}

ReadResult<void> Reader::colon() {
  const auto c = skip_ws();
  if (!c) return peek_error("EOF while parsing an object");
  if (*c != ':') return peek_error("expected `:`");
  ++index_;
  return {};
}

// `first` tells whether a comma must come before this key; a closing brace is left unconsumed for
// end_map.
ReadResult<std::optional<std::string>> Reader::next_key(bool& first) {
  auto c = skip_ws();
  if (!c) return peek_error("EOF while parsing an object");
  if (*c == '}') return std::optional<std::string>();
  if (*c == ',' && !first) {
    ++index_;
    c = skip_ws();
  } else if (first) {
    first = false;
  } else {
    return peek_error("expected `,` or `}`");
  }
  if (!c) return peek_error("EOF while parsing a value");
  // "{\"a\":1,}" ends here with "trailing comma".
  if (*c == '}') return peek_error("trailing comma");
  // A comma right after '{' also lands here, as it is taken for the first key.
  if (*c != '"') return peek_error("key must be a string");
  ++index_;
  auto key = parse_str(true);
  if (!key.ok()) return std::move(key).take_error();
  return std::optional<std::string>(std::move(key).value());
}

// Called by read_object even after a member failed, so a failure's fallback offset comes from
// where the object's end was sought.
ReadResult<void> Reader::end_map() {
  const auto c = skip_ws();
  if (!c) return peek_error("EOF while parsing an object");
  if (*c == '}') {
    ++index_;
    return {};
  }
  if (*c == ',') return peek_error("trailing comma");
  return peek_error("trailing characters");
}

// True means an element follows and the callback must read it; a closing bracket is left for
// end_seq.
ReadResult<bool> Reader::next_element(bool& first) {
  auto c = skip_ws();
  if (!c) return peek_error("EOF while parsing a list");
  if (*c == ']') return false;
  if (*c == ',' && !first) {
    ++index_;
    c = skip_ws();
  } else if (first) {
    first = false;
  } else {
    return peek_error("expected `,` or `]`");
  }
  if (!c) return peek_error("EOF while parsing a value");
  if (*c == ']') return peek_error("trailing comma");
  return true;
}

ReadResult<void> Reader::end_seq() {
  const auto c = skip_ws();
  if (!c) return peek_error("EOF while parsing a list");
  if (*c == ']') {
    ++index_;
    return {};
  }
  if (*c == ',') return peek_error("trailing comma");
  return peek_error("trailing characters");
}

ReadResult<void> Reader::skip_value() {
  // iterative, like the reader it imitates: `enclosing` holds the open brackets
  std::string enclosing;
  bool accept_comma = false;
  const int depth_at_start = remaining_depth_;
  // Every failure path puts the depth back to its value on entry; on success the closes have
  // already raised it back.
  auto restore = [&] { remaining_depth_ = depth_at_start; };
  for (;;) {
    const auto c = skip_ws();
    if (!c) {
      restore();
      return peek_error("EOF while parsing a value");
    }
    bool opened = false;
    switch (*c) {
      case 'n': ++index_; if (auto r = ident("ull"); !r.ok()) { restore(); return r; } break;
      case 't': ++index_; if (auto r = ident("rue"); !r.ok()) { restore(); return r; } break;
      case 'f': ++index_; if (auto r = ident("alse"); !r.ok()) { restore(); return r; } break;
      case '"': {
        ++index_;
        if (auto r = parse_str(false); !r.ok()) {
          restore();
          return std::move(r).take_error();
        }
        break;
      }
      case '[':
      case '{':
        if (--remaining_depth_ == 0) {
          restore();
          return peek_error("recursion limit exceeded");
        }
        ++index_;
        enclosing += static_cast<char>(*c);
        opened = true;
        break;
      default:
        if (*c == '-' || is_digit(*c)) {
          if (*c == '-') ++index_;
          if (auto r = parse_number(*c != '-'); !r.ok()) {
            restore();
            return std::move(r).take_error();
          }
          break;
        }
        restore();
        return peek_error("expected value");
    }
    // A scalar outside any container is the whole value.
    if (!opened && enclosing.empty()) return {};
    // Right after an opener a comma is not accepted, so "[," fails on the next pass with "expected
    // value".
    accept_comma = !opened;
    for (;;) {
      const auto d = skip_ws();
      const char top = enclosing.empty() ? 0 : enclosing.back();
      if (d && *d == ',' && accept_comma) {
        ++index_;
        break;
      }
      // A closer must match the innermost opener: "[1}" fails with "expected `,` or `]`", while
      // "[]" closes at once.
      if (d && ((*d == ']' && top == '[') || (*d == '}' && top == '{'))) {
        ++index_;
        ++remaining_depth_;
        enclosing.pop_back();
        accept_comma = true;
        if (enclosing.empty()) return {};
        continue;
      }
      if (d) {
        if (accept_comma) {
          restore();
          return peek_error(top == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
        }
        // A value follows at once, as after an opener: it is read by the next pass.
        break;
      }
      if (accept_comma) {
        restore();
        return {};
      }
      restore();
      return peek_error(top == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
    }
    // Inside an object, after '{' or a comma, a key and its colon come before the next value.
    if (!enclosing.empty() && enclosing.back() == '{') {
      const auto k = skip_ws();
      if (!k) {
        restore();
        return peek_error("EOF while parsing an object");
      }
      if (*k != '"') {
        restore();
        return peek_error("key must be a string");
      }
      ++index_;
      if (auto r = parse_str(false); !r.ok()) {
        restore();
        return std::move(r).take_error();
      }
      if (auto r = colon(); !r.ok()) {
        restore();
        return r;
      }
    }
  }
}

ReadResult<Content> Reader::read_content() {
  const auto c = skip_ws();
  if (!c) return peek_error("EOF while parsing a value");
  Content out;
  switch (*c) {
    case 'n':
      ++index_;
      if (auto r = ident("ull"); !r.ok()) return std::move(r).take_error();
      out.kind = Content::Null;
      return out;
    case 't':
    case 'f':
      out.kind = Content::Bool;
      // read_bool skips white space again, which finds none here.
      if (auto b = read_bool(); !b.ok()) return std::move(b).take_error();
      else out.b = *b;
      return out;
    case '"': {
      ++index_;
      auto s = parse_str(true);
      if (!s.ok()) return std::move(s).take_error();
      out.kind = Content::Str;
      out.str = std::move(s).value();
      return out;
    }
    case '[': {
      out.kind = Content::Seq;
      // Elements are read recursively and discarded; the depth bound of read_array limits the
      // recursion.
      auto r = read_array("any value", [&]() -> ReadResult<void> {
        auto inner = read_content();
        if (!inner.ok()) return std::move(inner).take_error();
        return {};
      });
      if (!r.ok()) return std::move(r).take_error();
      return out;
    }
    case '{': {
      out.kind = Content::Map;
      auto r = read_object(
          "any value",
          [&](std::string_view) -> ReadResult<void> {
            // read_object hands over each key before its ':', so the colon is read here first.
            if (auto e = colon(); !e.ok()) return e;
            auto inner = read_content();
            if (!inner.ok()) return std::move(inner).take_error();
            return {};
          },
          []() -> ReadResult<void> { return {}; });
      if (!r.ok()) return std::move(r).take_error();
      return out;
    }
    default:
      if (*c == '-' || is_digit(*c)) {
        if (*c == '-') ++index_;
        auto n = parse_number(*c != '-');
        if (!n.ok()) return std::move(n).take_error();
        out.kind = Content::Num;
        out.num = *n;
        return out;
      }
      return peek_error("expected value");
  }
}

ReadResult<void> Reader::end() {
  // Any byte other than white space after the value fails.
  if (skip_ws()) return peek_error("trailing characters");
  return {};
}

}  // namespace plans::json
