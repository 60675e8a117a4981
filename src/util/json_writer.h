// The one JSON writer of the product: the backup command's results, the vault's
// canonical records, the desktop application's plan files and the text that
// callers build by hand all share its layouts, escaping and number rule.
//
// Objects of nlohmann::json come out in ascending byte order of their keys (its
// std::map compares bytes as unsigned); objects of nlohmann::ordered_json in the
// order their members were inserted. Pure functions; any thread may call them.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace zub::json {

// Which characters of a string are written as escapes. Both escape the quote and
// the backslash, write U+0008, U+0009, U+000A, U+000C and U+000D as \b \t \n \f
// \r and every other character below U+0020 as \u00xx (lower-case hex).
enum class Escaping {
  minimal,  // everything else as its UTF-8 bytes: '/', U+007F, U+2028 included
  ascii,    // also every character above U+007F as \uxxxx (a surrogate pair above U+FFFF)
};

// What a writer does with a string (or key) that is not well-formed UTF-8.
enum class BadUtf8 {
  reject,   // the write fails with kind invalid input
  replace,  // each maximal invalid subpart becomes U+FFFD
};

// One output layout. The presets below are the layouts in use; a caller may copy
// one and change a field (for example reject bad UTF-8 in a spaced form).
struct Style {
  std::string_view item_separator;  // between members and between elements
  std::string_view key_separator;   // between a key and its value
  int indent;                       // spaces per level, each item on its own line; 0: one line
  Escaping escaping;
  BadUtf8 bad_utf8;
};

// {"a":1,"b":[true,null]}: stored records that are hashed or compared byte for
// byte (the vault's files). Bad UTF-8 fails rather than change what is hashed.
inline constexpr Style kCanonical{",", ":", 0, Escaping::minimal, BadUtf8::reject};
// The same bytes for valid text; bad UTF-8 is replaced. Results and lines read by
// another program (`zub backup ... --json`, history lines, command results).
inline constexpr Style kCompact{",", ":", 0, Escaping::minimal, BadUtf8::replace};
// {"a": 1, "b": [true, null]}, non-ASCII as it is; bad UTF-8 replaced.
inline constexpr Style kSpaced{", ", ": ", 0, Escaping::minimal, BadUtf8::replace};
// {"a": 1, "b": [true, null]} with non-ASCII as \u escapes; bad UTF-8 replaced.
inline constexpr Style kSpacedAscii{", ", ": ", 0, Escaping::ascii, BadUtf8::replace};
// Two spaces per level, ": " after keys, "," at the end of every item line but
// the last, closers on their own line, "[]" and "{}" when empty, no final line
// feed; non-ASCII as it is. Bad UTF-8 fails: these are files read back.
inline constexpr Style kPretty{",", ": ", 2, Escaping::minimal, BadUtf8::reject};
// kPretty with non-ASCII as \u escapes.
inline constexpr Style kPrettyAscii{",", ": ", 2, Escaping::ascii, BadUtf8::reject};

// Containers nested deeper than this are refused by write (the writer recurses).
inline constexpr int kMaxWriteDepth = 1000;

// `value` as JSON text in `style`, with no line feed at the end. Integers in
// decimal, doubles by format_double. Fails with kind invalid input for a string
// refused by BadUtf8::reject, a binary or discarded value, or nesting deeper than
// kMaxWriteDepth.
Result<std::string> write(const nlohmann::json& value, const Style& style);
Result<std::string> write(const nlohmann::ordered_json& value, const Style& style);

// The shortest decimal text that reads back as the same double: plain notation
// with at least one digit after the point for magnitudes from 1e-5 up to but not
// including 1e16 ("0.0", "-0.0", "2.0", "0.00001", "1000000000000000.0"),
// otherwise the shortest mantissa, "e" and the exponent without "+" or padding
// ("1e16", "1.5e-7", "9.99e-6", "5e-324"); "null" when not finite.
std::string format_double(double v);

// `text` as a JSON string literal, quotes included, escaped by `escaping`.
// Fails with kind invalid input only for bad UTF-8 under BadUtf8::reject.
Result<std::string> quote(std::string_view text, Escaping escaping, BadUtf8 bad_utf8);

}  // namespace zub::json
