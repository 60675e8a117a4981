/*
 * Tests scan_options on numbers at and beyond their limits, malformed values, flags mixed with
 * value options and positionals, and arguments that must stop the scan as unknown options. Two
 * helpers unwrap the result. One expects a ParsedCommand. The other expects an invalid-input error
 * and returns its message.
 */
#include "backup/options.h"

#include <gtest/gtest.h>

#include <limits>

namespace backup {
namespace {

// Expects a scan that succeeds with a ParsedCommand; on an error it records the failure and
// returns a default ParsedCommand.
ParsedCommand parsed(const std::vector<std::string>& args) {
  auto r = scan_options(args);
  EXPECT_TRUE(r.ok());
  if (!r.ok()) return {};
  EXPECT_TRUE(std::holds_alternative<ParsedCommand>(r.value()));
  return std::get<ParsedCommand>(r.value());
}

std::string failure(const std::vector<std::string>& args) {
  auto r = scan_options(args);
  // The sentinel text makes a case that should fail show up as a message mismatch.
  if (r.ok()) return "(no error)";
  EXPECT_EQ(r.error().kind(), zub::ErrorKind::InvalidInput);
  return r.error().message();
}

TEST(OptionScan, Numbers) {
  EXPECT_EQ(parsed({"drill", "--sample", "+7"}).sample, 7u);
  // 18446744073709551615 is 2^64-1, so the full unsigned 64-bit range parses, as does a leading
  // plus sign.
  EXPECT_EQ(parsed({"drill", "--sample", "18446744073709551615"}).sample, 18446744073709551615u);
  EXPECT_EQ(parsed({"drill", "--seed", "0"}).seed, std::optional<std::uint64_t>(0));
  EXPECT_EQ(parsed({"drill"}).seed, std::nullopt);
  EXPECT_EQ(parsed({"prune", "--max-waste", "250"}).prune_settings.max_waste_percent, 100u);
  EXPECT_EQ(parsed({"prune", "--max-waste", "100"}).prune_settings.max_waste_percent, 100u);
  EXPECT_EQ(parsed({"prune", "--max-waste", "18446744073709551615"}).prune_settings.max_waste_percent, 100u);
  EXPECT_EQ(parsed({"prune", "--grace", "2"}).prune_settings.grace_secs, 7200u);
  EXPECT_EQ(parsed({"prune"}).prune_settings.grace_secs, 86400u);
  // 5124095576030431 is max/3600 rounded down, the largest count whose product with 3600 fits; one
  // more saturates to the maximum.
  EXPECT_EQ(parsed({"prune", "--grace", "5124095576030431"}).prune_settings.grace_secs, 5124095576030431u * 3600);
  EXPECT_EQ(parsed({"prune", "--grace", "5124095576030432"}).prune_settings.grace_secs,
            std::numeric_limits<std::uint64_t>::max());
  const auto keep = parsed({"forget", "--keep-last", "1", "--keep-hourly", "2", "--keep-daily", "3", "--keep-weekly",
                            "4", "--keep-monthly", "5", "--keep-yearly", "6"})
                        .keep;
  EXPECT_EQ(std::vector<std::uint64_t>({keep.last, keep.hourly, keep.daily, keep.weekly, keep.monthly, keep.yearly}),
            std::vector<std::uint64_t>({1, 2, 3, 4, 5, 6}));
}

// Each value here is refused: a sign, one past 2^64-1, an empty text, a lone plus, exponent
// notation and a leading space. A value option followed by another option takes that option as its
// value and fails.
TEST(OptionScan, BadNumbers) {
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"drill", "--sample", "-5"}, "--sample needs a number"},
      {{"drill", "--sample", "18446744073709551616"}, "--sample needs a number"},
      {{"drill", "--sample", ""}, "--sample needs a number"},
      {{"drill", "--sample", "+"}, "--sample needs a number"},
      {{"drill", "--sample", "1e3"}, "--sample needs a number"},
      {{"drill", "--sample", " 1"}, "--sample needs a number"},
      {{"drill", "--seed"}, "--seed needs a number"},
      {{"prune", "--grace", "x"}, "--grace needs a number"},
      {{"prune", "--max-waste"}, "--max-waste needs a number"},
      {{"forget", "--keep-daily", "--keep-last", "1"}, "--keep-daily needs a number"},
      {{"restore", "r", "s", "d", "--file"}, "--file needs a path"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(c.args), c.message);
}

TEST(OptionScan, FlagsValuesAndPositionals) {
  // `--file` swallows `--acls` as a path, so acls stays false; the empty argument remains a
  // positional, and a flag before the subcommand still counts.
  const auto c = parsed({"--json", "restore", "--file", "--acls", "r", "", "--vss-fallback", "--file", "b", "d"});
  EXPECT_EQ(c.positionals, (std::vector<std::string>{"restore", "r", "", "d"}));
  EXPECT_EQ(c.files, (std::vector<std::string>{"--acls", "b"}));
  EXPECT_FALSE(c.acls);
  EXPECT_TRUE(c.json);
  EXPECT_TRUE(c.vss);
  EXPECT_TRUE(c.vss_fallback);
  const auto v = parsed({"run", "--vss"});
  EXPECT_TRUE(v.vss);
  EXPECT_FALSE(v.vss_fallback);
}

TEST(OptionScan, UnknownOptionsStopTheScan) {
  // Near misses of real options all stop the scan, including the --opt=value form, a short form, a
  // different case and partial names. Scanning `--sample x` after them would fail, so the success
  // here also shows nothing after the unknown option is read.
  for (const std::string bad : {"--bogus", "-", "--", "--json=1", "-j", "--Json", "--keep-", "--keep-everything"}) {
    auto r = scan_options({"list", "R", bad, "--sample", "x"});
    ASSERT_TRUE(r.ok()) << bad;
    ASSERT_TRUE(std::holds_alternative<UnknownOption>(r.value())) << bad;
    EXPECT_EQ(std::get<UnknownOption>(r.value()).argument, bad);
  }
}

}  // namespace
}  // namespace backup
