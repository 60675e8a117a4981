// The strict JSON reader of the plan store: plans.json, history lines and the
// page's command arguments are read through it.
//
// It reads by type, as the records ask (a string here, a u32 there), and fails
// with fixed messages that users see: "missing field `id`", "invalid value:
// integer `-1`, expected u32", "EOF while parsing a value", ... Each failure
// records the byte offset at which it arose; `describe` turns that into
// " at line L column C" (C = bytes read on that line). Arrays and objects nest
// at most 127 deep ("recursion limit exceeded"). Integers must be written as
// integers; a number beyond every 64-bit range reads as a floating point value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace plans::json {

struct ReadError {
  std::string message;
  std::optional<std::size_t> at;  // bytes consumed when the failure arose
};

template <class T>
using ReadResult = zub::BasicResult<T, ReadError>;

// A number as written: a non-negative integer, a negative one, or a double
// (anything with a fraction or an exponent, or an integer out of 64-bit range).
struct Number {
  enum Kind { U64, I64, F64 } kind = U64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

// What a value of the wrong type was, as messages name it: "integer `5`",
// "string \"x\"", "null", "sequence", ...
std::string describe_number(const Number& n);

// The kinds of a buffered value (see Reader::read_content).
struct Content {
  enum Kind { Null, Bool, Num, Str, Seq, Map } kind = Null;
  bool b = false;
  Number num;
  std::string str;
  std::string unexpected() const;
};

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Primitive values; `expected` names the wanted type in messages.
  ReadResult<std::string> read_string(std::string_view expected = "a string");
  ReadResult<bool> read_bool();
  ReadResult<std::uint32_t> read_u32() {
    auto v = read_unsigned(UINT32_MAX, "u32");
    if (!v.ok()) return std::move(v).take_error();
    return static_cast<std::uint32_t>(*v);
  }
  ReadResult<std::uint64_t> read_u64() { return read_unsigned(UINT64_MAX, "u64"); }
  ReadResult<std::int64_t> read_i64();
  // After white space: null is next (and is consumed).
  ReadResult<bool> take_null();
  // Skips one well-formed value of any type.
  ReadResult<void> skip_value();
  // Reads one value of any type into a Content (arrays and objects are checked
  // and kept only as their kind).
  ReadResult<Content> read_content();

  // An object: `member(key)` is called for every key with the reader before
  // the ":"; it calls colon() and reads or skips the value. `finish()` runs
  // after the last member (missing-field checks). Failures without a position
  // get the position at the end of the object.
  template <class Member, class Finish>
  ReadResult<void> read_object(std::string_view expected, Member&& member, Finish&& finish);
  // An array: `element()` is called before every element.
  template <class Element>
  ReadResult<void> read_array(std::string_view expected, Element&& element);
  ReadResult<void> colon();

  // Only white space may follow the value.
  ReadResult<void> end();

  // "message at line L column C" (or the message alone without a position).
  std::string describe(const ReadError& e) const;

  // `e` positioned where the reader stands now (a failure found right after
  // reading a value, such as an unknown variant name).
  ReadError here(ReadError e) const { return fix(std::move(e)); }

  // Failures without a position for the records' own rules.
  static ReadError missing_field(std::string_view key);
  static ReadError duplicate_field(std::string_view key);
  static ReadError unknown_variant(std::string_view found, std::initializer_list<std::string_view> variants);
  static ReadError invalid_type(std::string_view unexpected, std::string_view expected);
  static ReadError invalid_value(std::string_view unexpected, std::string_view expected);
  // Converts a number as a visitor of the field type does.
  static ReadResult<std::uint64_t> to_unsigned(const Number& n, std::uint64_t max, std::string_view expected);

 private:
  ReadError error(std::string m) const { return {std::move(m), index_}; }
  ReadError peek_error(std::string m) const { return {std::move(m), std::min(index_ + 1, text_.size())}; }
  ReadError fix(ReadError e) const {
    if (!e.at) e.at = index_;
    return e;
  }
  std::optional<unsigned char> peek() const {
    if (index_ >= text_.size()) return std::nullopt;
    return static_cast<unsigned char>(text_[index_]);
  }
  std::optional<unsigned char> skip_ws();
  ReadResult<void> ident(std::string_view rest);
  ReadResult<Number> parse_number(bool positive);
  ReadResult<std::string> parse_str(bool validate);
  ReadError invalid_type_here(std::string_view expected);
  ReadResult<std::uint64_t> read_unsigned(std::uint64_t max, std::string_view expected);
  ReadResult<Number> read_number(std::string_view expected);
  ReadResult<std::optional<std::string>> next_key(bool& first);
  ReadResult<void> end_map();
  ReadResult<void> end_seq();
  ReadResult<bool> next_element(bool& first);
  ReadResult<void> enter();

  std::string_view text_;
  std::size_t index_ = 0;
  int remaining_depth_ = 128;
};

template <class Member, class Finish>
ReadResult<void> Reader::read_object(std::string_view expected, Member&& member, Finish&& finish) {
  const auto c = skip_ws();
  if (!c) return peek_error("EOF while parsing a value");
  if (*c != '{') return invalid_type_here(expected);
  if (auto e = enter(); !e.ok()) return e;
  ++index_;
  ReadResult<void> ret = [&]() -> ReadResult<void> {
    bool first = true;
    for (;;) {
      auto key = next_key(first);
      if (!key.ok()) return std::move(key).take_error();
      if (!*key) break;
      if (auto r = member(std::string_view(**key)); !r.ok()) return r;
    }
    return finish();
  }();
  auto closed = end_map();  // runs even after a failure, as its position depends on it
  ++remaining_depth_;
  if (!ret.ok()) return fix(std::move(ret).take_error());
  return closed;
}

template <class Element>
ReadResult<void> Reader::read_array(std::string_view expected, Element&& element) {
  const auto c = skip_ws();
  if (!c) return peek_error("EOF while parsing a value");
  if (*c != '[') return invalid_type_here(expected);
  if (auto e = enter(); !e.ok()) return e;
  ++index_;
  ReadResult<void> ret = [&]() -> ReadResult<void> {
    bool first = true;
    for (;;) {
      auto more = next_element(first);
      if (!more.ok()) return std::move(more).take_error();
      if (!*more) return {};
      if (auto r = element(); !r.ok()) return r;
    }
  }();
  auto closed = end_seq();
  ++remaining_depth_;
  if (!ret.ok()) return fix(std::move(ret).take_error());
  return closed;
}

}  // namespace plans::json
