// The listing reader: pages are untrusted text from the server.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "backup/s3/s3_storage.h"

namespace backup::s3 {
namespace {

// Each row pairs a LastModified text with the Unix seconds expected, or nullopt when parsing must
// fail. Only the first 19 characters are read, so the row without ".000Z" gives the same value as
// the full form.
TEST(Listing, LastModified) {
  // A leading "+" counts as part of the four-character year field, so "+024" reads as year 24.
  const std::pair<const char*, std::optional<std::int64_t>> table[] = {
      {"2024-05-01T12:34:56.000Z", 1714566896},
      {"2024-05-01T12:34:56", 1714566896},
      {"1970-01-01T00:00:00.000Z", 0},
      {"2000-02-29T00:00:00.000Z", 951782400},
      {"1969-12-31T23:59:59.000Z", -1},
      {"0000-03-01T00:00:00.000Z", -62162035200},
      {"2024-05-01", std::nullopt},
      {"", std::nullopt},
      {"2024-05-01T12:34:5x.000Z", std::nullopt},
      {"2024-05-01T12:3 :56.000Z", std::nullopt},
      {"20\xc3\xa9-05-01T12:34:56.000Z", std::nullopt},
      {"+024-05-01T12:34:56.000Z", 1714566896 - 2000ll * 365 * 86400 - 485ll * 86400},
  };
  // The row text is streamed on failure, so a broken row names itself.
  for (const auto& [text, want] : table) EXPECT_EQ(parse_last_modified(text), want) << text;
}

// parse_size gives 0 for anything but an optional "+" and decimal digits: a bare sign, a trailing
// space, hex and one past the u64 maximum all give 0.
TEST(Listing, Sizes) {
  const std::pair<const char*, std::uint64_t> table[] = {
      {"0", 0}, {"17", 17}, {"+17", 17}, {"-1", 0}, {"", 0}, {"+", 0}, {"1 ", 0}, {"0x10", 0},
      {"18446744073709551615", 18446744073709551615ull}, {"18446744073709551616", 0}};
  for (const auto& [text, want] : table) EXPECT_EQ(parse_size(text), want) << text;
}

// The page mixes a complete entry, one without Size, one with a bad Size and time, one without
// Key, and a last one whose Contents is never closed.
TEST(Listing, Pages) {
  const auto page = parse_listing(
      "<ListBucketResult><IsTruncated>true</IsTruncated><NextContinuationToken>t&amp;1</NextContinuationToken>"
      "<Contents><Key>a</Key><Size>5</Size><LastModified>2024-05-01T12:34:56.000Z</LastModified></Contents>"
      "<Contents><Key>no-size</Key></Contents>"
      "<Contents><Key>b</Key><Size>-1</Size><LastModified>garbage</LastModified></Contents>"
      "<Contents><Size>3</Size></Contents>"
      "<Contents><Key>c</Key><Size>9</Size>");
  // Only three of the five Contents blocks survive, because an entry needs both Key and Size.
  ASSERT_EQ(page.entries.size(), 3u);
  EXPECT_EQ(page.entries[0].key, "a");
  EXPECT_EQ(page.entries[0].size, 5u);
  EXPECT_EQ(page.entries[0].modified, 1714566896);
  // Size "-1" reads as 0 and an unreadable LastModified as nullopt, but the entry is still kept.
  EXPECT_EQ(page.entries[1].key, "b");
  EXPECT_EQ(page.entries[1].size, 0u);
  EXPECT_EQ(page.entries[1].modified, std::nullopt);
  // The unclosed last block is still parsed, up to the end of the body.
  EXPECT_EQ(page.entries[2].key, "c");
  EXPECT_EQ(page.entries[2].modified, std::nullopt);
  EXPECT_TRUE(page.truncated);
  // The token's entity is decoded.
  EXPECT_EQ(page.next_token, "t&1");
  // IsTruncated must be exactly "true"; other case, spaces or "1" read as not truncated.
  for (const char* flag : {"True", " true", "true ", "1"})
    EXPECT_FALSE(parse_listing(fmt::format("<IsTruncated>{}</IsTruncated>", flag)).truncated) << flag;
  // A body with no Contents gives no entries and no error.
  EXPECT_TRUE(parse_listing("no contents at all").entries.empty());
}

}  // namespace
}  // namespace backup::s3
