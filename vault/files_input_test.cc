// The file store's readers of relay input: types by first bytes, Base64 and
// the cleaning of names and texts.
#include <gtest/gtest.h>

#include "vault/files.h"
#include "vault/text_clean.h"

namespace zub::vault::files {
namespace {

using nlohmann::json;
using namespace std::literals;

// Each refused case is one byte short or one letter off a signature, showing the match must be
// complete, such as a PNG head missing its eighth byte or "GIF88a".
TEST(Sniff, TypesByFirstBytesOnly) {
  const struct {
    std::string head;
    std::optional<std::string_view> type;
  } cases[] = {
      {std::string("\x89PNG\r\n\x1a\n\0\0", 10), "image/png"},
      {"\x89PNG\r\n\x1a", std::nullopt},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"\xFF\xD8", std::nullopt},
      {"GIF87a..", "image/gif"},
      {"GIF89a..", "image/gif"},
      {"GIF88a..", std::nullopt},
      {"RIFF\x10\0\0\0WEBPVP8 "s, "image/webp"},
      {"RIFF\x10\0\0\0WAVEfmt "s, std::nullopt},
      {"RIFF\x10\0\0\0WEB"s, std::nullopt},
      {"%PDF-1.7", "application/pdf"},
      {"%PDF", std::nullopt},
      {"", std::nullopt},
      {"<svg", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sniff(c.head), c.type) << c.head;
}

// Covers the empty text, each padding length and every refusal: missing padding, blanks and
// newlines, the URL-safe alphabet, '=' out of place or followed by data, and stray bits. "/+8="
// checks that '+' and '/' map to 62 and 63, giving bytes 0xff and 0xef.
TEST(Base64, StrictWithPadding) {
  const struct {
    std::string_view text;
    std::optional<std::string> bytes;
  } cases[] = {
      {"", std::string()},
      {"YQ==", "a"},
      {"YWI=", "ab"},
      {"YWJj", "abc"},
      {"/+8=", "\xff\xef"},
      {"YQ", std::nullopt},          // padding left out
      {"YWJ", std::nullopt},
      {"YQ=", std::nullopt},
      {"YW Jj", std::nullopt},       // a blank
      {"YWJj\n", std::nullopt},
      {"YW-j", std::nullopt},        // URL-safe alphabet
      {"Y===", std::nullopt},
      {"YQ==YQ==", std::nullopt},    // data after padding
      {"=QQQ", std::nullopt},
      {"YR==", std::nullopt},        // stray bits
      {"YWK=", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_base64(c.text), c.bytes) << c.text;
}

TEST(Clean, NamesAndTexts) {
  const json win = "C:\\Users\\me\\Pictures\\cat.png";
  EXPECT_EQ(clean_name(&win), "cat.png");
  const json unix_path = "/etc/../passwd";
  EXPECT_EQ(clean_name(&unix_path), "passwd");
  // Control characters become spaces and are trimmed away, leaving an empty name and so "file".
  const json controls = "\x01\x02\x7f\x1f";
  EXPECT_EQ(clean_name(&controls), "file");
  // Nothing follows the last slash, so the name falls back to "file".
  const json trailing_slash = "a/";
  EXPECT_EQ(clean_name(&trailing_slash), "file");
  EXPECT_EQ(clean_name(nullptr), "file");
  const json number = 5;
  EXPECT_EQ(clean_name(&number), "file");
  // "\r" and "\x0b" become spaces, while tab and newline stay.
  const json title = "  a\rb\tc\nd\x0b  ";
  EXPECT_EQ(clean(&title, 200), "a b\tc\nd");
  const json null = nullptr;
  EXPECT_EQ(clean(&null, 10), "");
  // cut counts characters, not bytes
  const json wide = std::string(300, 'x') + "é";
  // The "é" is character 301, beyond the 200-character cut.
  EXPECT_EQ(clean(&wide, 200), std::string(200, 'x'));
  const json accents = "ééé";
  EXPECT_EQ(clean(&accents, 2), "éé");
  const json long_name = std::string(250, 'n');
  EXPECT_EQ(clean_name(&long_name).size(), 200u);
}

// utf8_prefix_bytes keeps at most n bytes but never splits a character: "é" takes 2 bytes, "€" 3
// and the emoji 4, so 7 bytes keep one emoji.
TEST(Clean, ByteCutKeepsWholeCharacters) {
  EXPECT_EQ(utf8_prefix_bytes("aé", 2), "a");
  EXPECT_EQ(utf8_prefix_bytes("aé", 3), "aé");
  EXPECT_EQ(utf8_prefix_bytes("a€", 3), "a");
  EXPECT_EQ(utf8_prefix_bytes("😀😀", 7), "😀");
}

}  // namespace
}  // namespace zub::vault::files
