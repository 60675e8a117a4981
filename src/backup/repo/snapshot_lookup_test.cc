/*
 * Tests reference resolution and the rollback warning over small hand-built lists whose ids are 64
 * hex digits padded with zeros, so each id is chosen by its first digits. One table drives
 * choose_snapshot through "latest", seq forms, prefixes, letter case, overflow, the empty
 * reference and ambiguity. Each row checks either the found seq and id start or the exact message
 * and error kind.
 */
#include "backup/repo/snapshot_lookup.h"

#include <gtest/gtest.h>

#include "backup/repo/hex_ids.h"

namespace backup::repo {
namespace {

// id_hex must be 64 valid hex digits, since the parse result is dereferenced directly.
Snapshot snap(std::uint64_t seq, const std::string& id_hex) {
  Snapshot s;
  s.seq = seq;
  s.id = *parse_hex_id(id_hex);
  return s;
}

// Pads start with '0' to 64 characters, e.g. "7a" becomes "7a" followed by 62 zeros; start must be
// at most 64 long.
std::string id_hex(const std::string& start) { return start + std::string(64 - start.size(), '0'); }

TEST(FindSnapshot, References) {
  // Seq order and id order differ here, so "latest" must pick by position (the 3e id), not by the
  // largest id.
  const std::vector<Snapshot> three = {snap(1, id_hex("7a")), snap(2, id_hex("3f")), snap(3, id_hex("3e"))};
  const std::vector<Snapshot> one = {snap(4, id_hex("ab"))};
  const std::vector<Snapshot> same_seq = {snap(5, id_hex("11")), snap(5, id_hex("22"))};
  const std::vector<Snapshot> empty;
  // A set seq means success is expected; otherwise error holds the exact message.
  const struct {
    const std::vector<Snapshot>* list;
    std::string reference;
    std::optional<std::uint64_t> seq;  // the snapshot found, by seq ...
    std::string id_start;              // ... and id start
    std::string error;
  } cases[] = {
      {&empty, "latest", {}, "", "no snapshot 'latest'"},
      {&three, "latest", 3, "3e", ""},
      {&three, "2", 2, "3f", ""},
      {&three, "+2", 2, "3f", ""},
      {&three, "02", 2, "3f", ""},
      {&three, "-2", {}, "", "no snapshot '-2'"},
      {&three, "7", {}, "", "no snapshot '7'"},  // a number is never an id prefix
      {&three, "7a", 1, "7a", ""},
      {&three, "7A", 1, "7a", ""},
      {&three, "3", 3, "3e", ""},
      {&three, "3f", 2, "3f", ""},
      {&three, "3x", {}, "", "no snapshot '3x'"},
      {&three, "Latest", {}, "", "no snapshot 'Latest'"},
      {&three, id_hex("3f") + "0", {}, "", "no snapshot '" + id_hex("3f") + "0'"},
      {&three, "18446744073709551616000", {}, "", "no snapshot '18446744073709551616000'"},
      {&three, "+", {}, "", "no snapshot '+'"},
      {&one, "", {}, "", "no snapshot ''"},  // never the only snapshot
      {&three, "", {}, "", "no snapshot ''"},
      {&same_seq, "5", {}, "", "'5' matches several snapshots"},
      {&same_seq, "latest", 5, "22", ""},
      {&three, "+3e", {}, "", "no snapshot '+3e'"},
  };
  for (const auto& c : cases) {
    auto r = choose_snapshot(*c.list, c.reference);
    if (c.seq) {
      ASSERT_TRUE(r.ok()) << c.reference << ": " << r.error().message();
      EXPECT_EQ(r.value().seq, *c.seq) << c.reference;
      EXPECT_TRUE(hex(r.value().id).starts_with(c.id_start)) << c.reference;
    } else {
      ASSERT_FALSE(r.ok()) << c.reference;
      EXPECT_EQ(r.error().message(), c.error);
      // The expected kind follows from the message: only the ambiguity message contains "several".
      EXPECT_EQ(r.error().kind(), c.error.find("several") != std::string::npos ? zub::ErrorKind::InvalidInput
                                                                               : zub::ErrorKind::NotFound);
    }
  }
  // "3" is a seq; the ids beginning with 3 do not make it ambiguous
  const std::vector<Snapshot> prefix_three = {snap(1, id_hex("31")), snap(2, id_hex("32"))};
  EXPECT_EQ(choose_snapshot(prefix_three, "3").error().message(), "no snapshot '3'");
  // "3a" is no number, so it is tried as a prefix, and neither the 31... nor the 32... id begins
  // with it.
  EXPECT_EQ(choose_snapshot(prefix_three, "3a").error().message(), "no snapshot '3a'");
}

TEST(FindSnapshot, SeveralByPrefix) {
  const std::vector<Snapshot> two = {snap(1, id_hex("ab1")), snap(2, id_hex("ab2"))};
  EXPECT_EQ(choose_snapshot(two, "ab").error().message(), "'ab' matches several snapshots");
  // Upper-case "AB2" is lowered and then matches only the id starting ab2.
  EXPECT_EQ(choose_snapshot(two, "AB2").value().seq, 2u);
}

TEST(RollbackWarning, OnlyWhenTheNewestIsBelowWhatWasSeen) {
  const std::vector<Snapshot> three = {snap(1, id_hex("1")), snap(2, id_hex("2")), snap(3, id_hex("3"))};
  EXPECT_EQ(rollback_warning(three, 5),
            "warning: the newest snapshot is #3 but this computer has seen #5: the repository may have been rolled back");
  // A seen seq equal to or below the newest, no seen seq, or an empty list give no warning.
  EXPECT_EQ(rollback_warning(three, 3), std::nullopt);
  EXPECT_EQ(rollback_warning(three, 0), std::nullopt);
  EXPECT_EQ(rollback_warning(three, std::nullopt), std::nullopt);
  EXPECT_EQ(rollback_warning({}, 5), std::nullopt);
}

}  // namespace
}  // namespace backup::repo
