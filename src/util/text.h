// Text helpers shared by every component: number parsing, UTF-8, fixed decimals.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zub {

// An unsigned 64-bit decimal: optional leading '+', then one or more ASCII digits,
// nothing else; overflow gives nothing.
std::optional<std::uint64_t> parse_u64(std::string_view text);

// Whether the bytes are well-formed UTF-8 (no overlongs, surrogates or values
// above U+10FFFF).
bool is_utf8(std::string_view bytes);

// Appends code point cp (at most U+10FFFF) as UTF-8; a surrogate gets the same
// three-byte shape as any other value below U+10000, so callers that must
// refuse surrogates check before calling.
void append_utf8(std::string& out, std::uint32_t cp);

// The bytes as UTF-8, each maximal invalid subpart replaced by one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// How a name or other outside text is shown on a terminal or in a log: the lossy
// UTF-8 rendering above with every control character escaped, so that no name can
// move the cursor, clear the screen or start a line of its own. Tab, LF and CR
// become "\t", "\n", "\r"; other C0 controls and DEL "\x1b"-style; C1 controls
// (U+0080..U+009F) "\u{9b}"-style. Everything else, backslash included, is kept.
std::string display_text(std::string_view bytes);

// v with exactly `decimals` digits after the point, rounded to nearest from the
// double's exact value with ties to even ("{:.1}" of the messages).
std::string fixed(double v, int decimals);

// text as a quoted literal for debug output: quote, backslash and control
// characters escaped ("\n", "\t", "\0", "\u{1b}"), everything else as it is.
std::string debug_quoted(std::string_view text);

}  // namespace zub
