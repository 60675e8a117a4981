/*
 * Parses untrusted JSON text into an nlohmann::json value with a hand-written recursive-descent
 * Parser, so the depth limit, the error wording and the number kinds are decided here. read_json
 * builds one Parser and calls document(), which reads one value and allows only whitespace after
 * it. value() dispatches on the first byte to object(), array(), string(), number() or the three
 * literals, and object() and array() call back into value() for each member. Every reader advances
 * the shared byte offset pos_, and fail() reports that offset.
 */
#include "vault/json_input.h"

#include <charconv>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "util/text.h"

namespace zub::vault {
namespace {

using nlohmann::json;

class Parser {
 public:
  Parser(std::string_view text, std::size_t max_depth) : s_(text), max_depth_(max_depth) {}

  Result<json> document() {
    // The mark is checked before whitespace is skipped, so its error reports byte 0.
    if (s_.size() >= 3 && s_.substr(0, 3) == "\xEF\xBB\xBF") return fail("the text begins with a byte-order mark");
    skip_ws();
    json v;
    ZUB_TRY(value(v, 0));
    skip_ws();
    if (pos_ != s_.size()) return fail("unexpected text after the value");
    return v;
  }

 private:
  // The message holds only the offset and a fixed reason, never bytes of the text, so a secret
  // being parsed is not repeated in an error.
  Error fail(std::string_view reason) const {
    return Error::invalid_data(fmt::format("JSON is not valid at byte {}: {}", pos_, reason));
  }

  void skip_ws() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }

  bool take_word(std::string_view w) {
    if (s_.substr(pos_, w.size()) != w) return false;
    pos_ += w.size();
    return true;
  }

  Result<void> value(json& out, std::size_t depth) {
    if (pos_ >= s_.size()) return fail("the text ends where a value should be");
    const char c = s_[pos_];
    if (c == '{' || c == '[') {
      // depth counts the containers already open, and the check runs before recursing, so
      // recursion never goes deeper than max_depth. With max_depth 2, "[[1]]" opens at depths 1
      // and 2, while the third '[' of "[[[1]]]" would be depth 3 and fails at byte 2.
      if (depth + 1 > max_depth_) {
        return Error::invalid_data(fmt::format("JSON nests deeper than {} levels (at byte {})", max_depth_, pos_));
      }
      return c == '{' ? object(out, depth + 1) : array(out, depth + 1);
    }
    if (c == '"') {
      std::string text;
      ZUB_TRY(string(text));
      out = std::move(text);
      return ok();
    }
    if (c == '-' || (c >= '0' && c <= '9')) return number(out);
    if (take_word("true")) { out = true; return ok(); }
    if (take_word("false")) { out = false; return ok(); }
    if (take_word("null")) { out = nullptr; return ok(); }
    return fail("a value was expected");
  }

  Result<void> object(json& out, std::size_t depth) {
    ++pos_;
    out = json::object();
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == '}') { ++pos_; return ok(); }
    for (;;) {
      skip_ws();
      if (pos_ >= s_.size() || s_[pos_] != '"') return fail("an object key was expected");
      std::string key;
      ZUB_TRY(string(key));
      skip_ws();
      if (pos_ >= s_.size() || s_[pos_] != ':') return fail("':' was expected after an object key");
      ++pos_;
      skip_ws();
      json member;
      ZUB_TRY(value(member, depth));
      // Assigning by key replaces an earlier member of the same name, so {"k":1,"k":2} keeps 2.
      out[std::move(key)] = std::move(member);
      skip_ws();
      if (pos_ < s_.size() && s_[pos_] == ',') { ++pos_; continue; }
      if (pos_ < s_.size() && s_[pos_] == '}') { ++pos_; return ok(); }
      return fail("',' or '}' was expected in an object");
    }
  }

  Result<void> array(json& out, std::size_t depth) {
    ++pos_;
    out = json::array();
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == ']') { ++pos_; return ok(); }
    for (;;) {
      skip_ws();
      json element;
      ZUB_TRY(value(element, depth));
      out.push_back(std::move(element));
      skip_ws();
      if (pos_ < s_.size() && s_[pos_] == ',') { ++pos_; continue; }
      if (pos_ < s_.size() && s_[pos_] == ']') { ++pos_; return ok(); }
      return fail("',' or ']' was expected in an array");
    }
  }

  // Four hex digits at pos_ (after "\u").
  Result<std::uint32_t> hex4() {
    if (s_.size() - pos_ < 4) return fail("a \\u escape needs four hexadecimal digits");
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const char h = s_[pos_ + i];
      v <<= 4;
      if (h >= '0' && h <= '9') v |= h - '0';
      else if (h >= 'a' && h <= 'f') v |= h - 'a' + 10;
      else if (h >= 'A' && h <= 'F') v |= h - 'A' + 10;
      else return fail("a \\u escape needs four hexadecimal digits");
    }
    pos_ += 4;
    return v;
  }

  Result<void> string(std::string& out) {
    ++pos_;  // the opening quote
    for (;;) {
      // a run of plain bytes at once, checked as UTF-8 as a whole
      const std::size_t start = pos_;
      while (pos_ < s_.size() && s_[pos_] != '"' && s_[pos_] != '\\' &&
             static_cast<unsigned char>(s_[pos_]) >= 0x20) {
        ++pos_;
      }
      const std::string_view run = s_.substr(start, pos_ - start);
      // pos_ goes back to the run's start, so the reported byte is where the bad run begins, not
      // where it ends.
      if (!is_utf8(run)) {
        pos_ = start;
        return fail("a string is not well-formed UTF-8");
      }
      out.append(run);
      if (pos_ >= s_.size()) return fail("a string is not closed");
      const char c = s_[pos_];
      if (c == '"') { ++pos_; return ok(); }
      // The run stopped at neither a quote nor a backslash, so it stopped at a raw byte below
      // 0x20.
      if (c != '\\') return fail("a control character in a string must be escaped");
      ++pos_;
      if (pos_ >= s_.size()) return fail("a string is not closed");
      const char e = s_[pos_++];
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
          std::uint32_t cp = ZUB_TRY(hex4());
          if (cp >= 0xD800 && cp <= 0xDBFF && s_.substr(pos_, 2) == "\\u") {
            const std::size_t back = pos_;
            pos_ += 2;
            const std::uint32_t low = ZUB_TRY(hex4());
            if (low >= 0xDC00 && low <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            } else {
              pos_ = back;  // a lone high surrogate; the next escape stands alone
            }
          }
          zub::append_utf8(out, cp);  // a lone surrogate keeps its three-byte shape
          break;
        }
        default:
          // Step back to the escape letter so the error offset points at it.
          --pos_;
          return fail("unknown escape in a string");
      }
    }
  }

  Result<void> number(json& out) {
    const std::size_t start = pos_;
    bool is_integer = true;
    if (s_[pos_] == '-') ++pos_;
    auto digits = [&] {
      const std::size_t from = pos_;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
      return pos_ - from;
    };
    // A leading zero is one digit on its own, so "01" stops after the 0 and document() rejects the
    // 1. After a bare minus, as in "-Infinity", digits() returns 0.
    if (pos_ < s_.size() && s_[pos_] == '0') {
      ++pos_;
    } else if (digits() == 0) {
      return fail("a number needs digits");
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      is_integer = false;
      if (digits() == 0) return fail("a number needs digits after its point");
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      is_integer = false;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (digits() == 0) return fail("a number needs digits in its exponent");
    }
    const char* first = s_.data() + start;
    const char* last = s_.data() + pos_;
    // Negative integers go to int64 and others to uint64. When from_chars fails, as for
    // 18446744073709551616 (2^64), control falls through to the double parse.
    if (is_integer) {
      if (*first == '-') {
        std::int64_t v = 0;
        if (const auto r = std::from_chars(first, last, v); r.ec == std::errc() && r.ptr == last) {
          out = v;
          return ok();
        }
      } else {
        std::uint64_t v = 0;
        if (const auto r = std::from_chars(first, last, v); r.ec == std::errc() && r.ptr == last) {
          out = v;
          return ok();
        }
      }
    }
    double d = 0;
    // The syntax is already checked, so a failure here is reported as out of range, for example
    // 1e400.
    const auto r = std::from_chars(first, last, d);
    if (r.ec != std::errc() || r.ptr != last) {
      pos_ = start;
      return fail("a number is out of range");
    }
    out = d;
    return ok();
  }

  std::string_view s_;
  std::size_t max_depth_;
  // Offset of the next unread byte; every error message reports it.
  std::size_t pos_ = 0;
};

}  // namespace

Result<nlohmann::json> read_json(std::string_view text, std::size_t max_depth) {
  return Parser(text, max_depth).document();
}

}  // namespace zub::vault
