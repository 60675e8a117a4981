/*
 * Tests the text form of a recovery key through display and parse: a pinned text for a fixed key,
 * round trips for a thousand generated keys typed four ways, letters read as digits, and the
 * message of each parse error. text_of turns display's SecretBytes into a std::string for
 * comparison, and without_dashes, lower and strewn build the typed forms from a printed key.
 */
#include "backup/crypto/recovery_key.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "backup/crypto/random.h"
#include "backup/crypto/testing.h"

namespace backup::crypto {
namespace {

std::string text_of(const RecoveryKey& k) {
  const SecretBytes t = k.display();
  return std::string(t.begin(), t.end());
}

// Bytes 0, 1, ..., 31, so the key and therefore its text are the same on every run.
RecoveryKey fixed_key() {
  Key32 b;
  for (std::size_t i = 0; i < 32; ++i) b[i] = static_cast<std::uint8_t>(i);
  return RecoveryKey(b);
}

// Pinned: a key's text may never change form.
TEST(RecoveryKey, GoldenText) {
  const RecoveryKey k = fixed_key();
  EXPECT_EQ(text_of(k), "000G-40R4-0M30-E209-185G-R38E-1W81-24GK-2GAH-C5RR-34D1-P70X-3RFG-589Q");
  const auto c = checksum(k);
  EXPECT_EQ(std::string(c.begin(), c.end()), "589Q");
}

std::string without_dashes(const std::string& s) {
  std::string out;
  for (char c : s)
    if (c != '-') out += c;
  return out;
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Before each character, with odds of one in three, inserts one of the seven entries of spaces,
// and ends with a line break; the generator is seeded, so forms differ from key to key yet repeat
// from run to run.
std::string strewn(const std::string& s, std::mt19937& rng) {
  static const char* const spaces[] = {" ", "\t", "\n", "\r\n", "\xC2\xA0", "\xE2\x80\x83", "\xE3\x80\x80"};
  std::string out;
  for (char c : s) {
    if (rng() % 3 == 0) out += spaces[rng() % 7];
    out += c;
  }
  return out + "\n";
}

TEST(RecoveryKey, ThousandRandomKeysRoundTripInEveryTypedForm) {
  std::mt19937 rng(1234);
  for (int i = 0; i < 1000; ++i) {
    const RecoveryKey k = RecoveryKey::generate().value();
    const std::string printed = text_of(k);
    ASSERT_EQ(printed.size(), kRecoveryTextSize);
    // Dashes sit at positions 4, 9, 14 and so on, splitting the text into groups of four.
    for (std::size_t at = 4; at < printed.size(); at += 5) ASSERT_EQ(printed[at], '-');
    // Index 51 is the last character before the final group of four, which GoldenText shows is the
    // checksum; generated keys give only '0' or 'G' there.
    const char c52 = without_dashes(printed)[51];
    ASSERT_TRUE(c52 == '0' || c52 == 'G');
    for (const std::string& form : {printed, lower(printed), without_dashes(printed), strewn(printed, rng)}) {
      const auto back = RecoveryKey::parse(form);
      ASSERT_TRUE(back.ok()) << form << ": " << back.error().message();
      ASSERT_TRUE(back->bytes().equals(k.bytes())) << form;
    }
  }
}

TEST(RecoveryKey, ConfusableLettersReadAsDigits) {
  const RecoveryKey k = fixed_key();
  std::string t = text_of(k);  // "000G-40R4-0M30-E209-185G-R38E-1W81-..."
  // Positions 0 and 1 hold '0' and positions 30 and 33 hold '1' in the fixed key's text, so O and
  // o must read as 0 and I, l, L and i as 1.
  t[0] = 'O';
  t[1] = 'o';
  t[30] = 'I';
  t[33] = 'l';
  ASSERT_TRUE(RecoveryKey::parse(t).ok());
  t[33] = 'L';
  t[30] = 'i';
  EXPECT_TRUE(RecoveryKey::parse(t).value().bytes().equals(k.bytes()));
}

TEST(RecoveryKey, ParseErrorsTable) {
  const std::string good = without_dashes(text_of(fixed_key()));
  std::string wrong52 = good;
  wrong52[51] = '1';
  std::string typo = good;
  // The ternary changes the character whatever it was, so the typo is certain.
  typo[10] = typo[10] == '2' ? '3' : '2';
  std::string wrong_check = good;
  wrong_check[55] = wrong_check[55] == 'Q' ? 'R' : 'Q';
  struct Case {
    std::string text;
    const char* message;
  };
  const Case cases[] = {
      {good.substr(0, 55), "a recovery key has 56 characters; this has 55"},
      {good + "0", "a recovery key has 56 characters; this has 57"},
      {"", "a recovery key has 56 characters; this has 0"},
      {good.substr(0, 20) + "u" + good.substr(20), "'U' is not a recovery key character"},
      {"12U", "'U' is not a recovery key character"},  // reported before the length
      {"ab*", "'*' is not a recovery key character"},
      {"\xC3\xA9", "'\xC3\xA9' is not a recovery key character"},
      {wrong52, "this recovery key has a typo (the checksum does not match)"},
      {typo, "this recovery key has a typo (the checksum does not match)"},
      {wrong_check, "this recovery key has a typo (the checksum does not match)"},
  };
  for (const auto& c : cases) {
    const auto r = RecoveryKey::parse(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
    EXPECT_EQ(r.error().kind(), zub::ErrorKind::InvalidInput);
  }
}

}  // namespace
}  // namespace backup::crypto
