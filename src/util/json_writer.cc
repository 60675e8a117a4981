/*
 * Writes nlohmann JSON values by hand, so layout, escaping and number form follow a Style rather
 * than the library's dump. Writer recurses through a value and appends straight into one
 * caller-owned string. Every string and key goes through append_quoted, which checks UTF-8 first
 * and then either refuses or repairs before escaping. format_double rebuilds the shortest
 * scientific digits of std::to_chars into plain or exponent notation. Each call builds its own
 * Writer, so calls share no state.
 */
#include "util/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>

#include <fmt/format.h>

#include "util/text.h"

namespace zub::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, std::uint32_t unit) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xF];
}

// Appends the literal of `text`, which must be well-formed UTF-8.
void append_quoted_utf8(std::string& out, std::string_view text, Escaping escaping) {
  out += '"';
  // Bytes that need no escape are copied in one append per run instead of one byte at a time.
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    // ASCII is plain unless it is a control character, a quote or a backslash. Bytes at or above
    // 0x80 are plain only under minimal, so whole multi-byte sequences stay inside the run.
    const bool plain = c >= 0x80 ? escaping == Escaping::minimal : (c >= 0x20 && c != '"' && c != '\\');
    if (plain) {
      ++i;
      continue;
    }
    out.append(text, run, i - run);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default: append_u_escape(out, c);
      }
      ++i;
    } else {
      // well-formed, so the lead byte gives the length and every byte is there
      const int length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      // 0x7F >> length keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for
      // three, 0x07 for four.
      std::uint32_t cp = c & (0x7F >> length);
      for (int k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
      // Above U+FFFF the code point is split into a surrogate pair. For 0x10FFFF: 0xFFFFF remains
      // after the subtraction, giving 0xDBFF and then 0xDFFF.
      if (cp >= 0x10000) {
        cp -= 0x10000;
        append_u_escape(out, 0xD800 + (cp >> 10));
        append_u_escape(out, 0xDC00 + (cp & 0x3FF));
      } else {
        append_u_escape(out, cp);
      }
      i += length;
    }
    run = i;
  }
  // Copies what follows the last escape, or the whole text if nothing was escaped.
  out.append(text, run, std::string_view::npos);
  out += '"';
}

Result<void> append_quoted(std::string& out, std::string_view text, Escaping escaping, BadUtf8 bad_utf8) {
  // Valid text is escaped from the caller's bytes; only invalid text pays for the utf8_lossy copy.
  if (is_utf8(text)) {
    append_quoted_utf8(out, text, escaping);
    return ok();
  }
  if (bad_utf8 == BadUtf8::reject) return Error::invalid_input("a text to write as JSON is not valid UTF-8");
  append_quoted_utf8(out, utf8_lossy(text), escaping);
  return ok();
}

template <class J>
class Writer {
 public:
  Writer(const Style& style, std::string& out) : style_(style), out_(out) {}

  // depth is the nesting of v: 0 at the top and one more inside each container.
  Result<void> value(const J& v, int depth) {
    switch (v.type()) {
      case nlohmann::json::value_t::null: out_ += "null"; return ok();
      case nlohmann::json::value_t::boolean: out_ += v.template get<bool>() ? "true" : "false"; return ok();
      case nlohmann::json::value_t::number_integer:
        // Signed and unsigned integers are printed separately, so UINT64_MAX keeps all twenty
        // digits instead of going negative.
        fmt::format_to(std::back_inserter(out_), "{}", v.template get<std::int64_t>());
        return ok();
      case nlohmann::json::value_t::number_unsigned:
        fmt::format_to(std::back_inserter(out_), "{}", v.template get<std::uint64_t>());
        return ok();
      case nlohmann::json::value_t::number_float: out_ += format_double(v.template get<double>()); return ok();
      case nlohmann::json::value_t::string:
        return append_quoted(out_, v.template get_ref<const std::string&>(), style_.escaping, style_.bad_utf8);
      case nlohmann::json::value_t::array: return container(v, depth, '[', ']');
      case nlohmann::json::value_t::object: return container(v, depth, '{', '}');
      case nlohmann::json::value_t::binary: return Error::invalid_input("a binary value cannot be written as JSON");
      // A discarded value leaves the switch and reaches the error below.
      case nlohmann::json::value_t::discarded: break;
    }
    return Error::invalid_input("a discarded value cannot be written as JSON");
  }

 private:
  Result<void> container(const J& v, int depth, char open, char close) {
    // The check is on the container's own depth. 1000 nested arrays use depths 0 to 999 and pass;
    // a 1001st, at depth 1000, is refused.
    if (depth >= kMaxWriteDepth)
      return Error::invalid_input(fmt::format("JSON value nests deeper than {} levels", kMaxWriteDepth));
    out_ += open;
    // Empty containers stay "[]" or "{}" with no line break, even in indented styles.
    if (v.empty()) {
      out_ += close;
      return ok();
    }
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      // The separator goes before the line break, so kPretty lines end in "," and the next item
      // starts one level deeper.
      if (!first) out_ += style_.item_separator;
      first = false;
      new_line(depth + 1);
      if (open == '{') {
        ZUB_TRY(append_quoted(out_, it.key(), style_.escaping, style_.bad_utf8));
        out_ += style_.key_separator;
      }
      ZUB_TRY(value(*it, depth + 1));
    }
    // The closer goes back to the container's own indent.
    new_line(depth);
    out_ += close;
    return ok();
  }

  void new_line(int depth) {
    // An indent of 0 or less means single-line output with no line feeds at all.
    if (style_.indent <= 0) return;
    out_ += '\n';
    out_.append(static_cast<std::size_t>(depth) * static_cast<std::size_t>(style_.indent), ' ');
  }

  const Style& style_;
  std::string& out_;
};

template <class J>
Result<std::string> write_any(const J& value, const Style& style) {
  std::string out;
  // The Writer is a temporary holding references to style and out; both outlive it because it
  // lives only for this statement.
  ZUB_TRY(Writer<J>(style, out).value(value, 0));
  return out;
}

}  // namespace

Result<std::string> write(const nlohmann::json& value, const Style& style) { return write_any(value, style); }

Result<std::string> write(const nlohmann::ordered_json& value, const Style& style) {
  return write_any(value, style);
}

std::string format_double(double v) {
  if (!std::isfinite(v)) return "null";
  // Zero is settled before to_chars, so -0.0 keeps its sign and both zeros get ".0".
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  // shortest round-trip digits in the form [-]d[.ddd]e(+|-)xx, laid out again below
  char buf[64];
  // Without a precision, to_chars gives the shortest digits that read back as the same double, for
  // example "1.5e-07".
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t e_at = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_at);
  const bool negative = mantissa.front() == '-';
  if (negative) mantissa.remove_prefix(1);
  std::string digits(1, mantissa.front());
  // For "1e+16" the mantissa has no point, so the digits stay "1".
  if (mantissa.size() > 2) digits.append(mantissa.substr(2));  // after "d."
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_at + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  // from_chars reads the exponent as written, for example "-07" as -7; the "+" is removed first
  // because from_chars does not accept one.
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  std::string out = negative ? "-" : "";
  const int n = static_cast<int>(digits.size());
  // Exponents of 16 or more and below -5 keep the e form: 1e16 gives "1e16" and 1.5e-7 gives
  // "1.5e-7".
  if (exponent >= 16 || exponent < -5) {
    out += digits.front();
    if (n > 1) {
      out += '.';
      out.append(digits, 1);
    }
    fmt::format_to(std::back_inserter(out), "e{}", exponent);
  } else if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  } else if (n <= exponent + 1) {
    out += digits;
    out.append(static_cast<std::size_t>(exponent + 1 - n), '0');
    out += ".0";
  } else {
    // The point falls inside the digits. 123.456 has digits "123456" and exponent 2, giving "123"
    // "." "456".
    out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
    out += '.';
    out.append(digits, static_cast<std::size_t>(exponent + 1));
  }
  return out;
}

Result<std::string> quote(std::string_view text, Escaping escaping, BadUtf8 bad_utf8) {
  std::string out;
  // The output holds at least the text and its two quotes; escapes may grow it further.
  out.reserve(text.size() + 2);
  ZUB_TRY(append_quoted(out, text, escaping, bad_utf8));
  return out;
}

}  // namespace zub::json
