/*
 * Checks kind_of against a table of names and their expected kinds: each well-formed shape, and
 * names that are wrong by pack folder, case, length, path steps, extra folders, an unknown top
 * folder or an embedded zero byte; the prefix and word tables are spot-checked.
 */
#include "backup/replicate/object_names.h"

#include <string>

#include <gtest/gtest.h>

namespace backup::repo::replicate {
namespace {

// Begins with "3f", so a well-formed pack name for this id must sit in the folder "3f/".
const std::string H = "3f2a" + std::string(60, 'b');  // 64 lower-case hex digits

TEST(ObjectNames, OnlyWellFormedNamesHaveAKind) {
  // Each row pairs a name with the kind kind_of must return; nullopt marks a name that a copy must
  // neither copy nor delete.
  const struct {
    std::string name;
    std::optional<Kind> kind;
  } cases[] = {
      {"packs/3f/" + H, Kind::Pack},
      {"index/" + H, Kind::IndexSegment},
      {"snapshots/" + H, Kind::Snapshot},
      {"pins/" + H, Kind::Pin},
      // the folder of a pack must be the id's first two digits
      {"packs/3e/" + H, std::nullopt},
      {"packs/" + H, std::nullopt},
      {"packs/3f/x/" + H, std::nullopt},
      {"packs/3f/" + H + "/", std::nullopt},
      // lower case only, exactly 64 digits
      {"index/3F2A" + std::string(60, 'b'), std::nullopt},
      {"snapshots/" + H.substr(1), std::nullopt},
      {"snapshots/" + H + "0", std::nullopt},
      {"snapshots/" + std::string(63, 'a') + "g", std::nullopt},
      // names that would leave a folder, or say nothing
      {"pins/../../x", std::nullopt},
      {"pins/../" + H, std::nullopt},
      {"pins/" + H.substr(0, 62) + "/.", std::nullopt},
      {"pins/sub/" + H, std::nullopt},
      {"config", std::nullopt},
      {"locks/writer", std::nullopt},
      {"tmp/" + H, std::nullopt},
      {"", std::nullopt},
      {"Packs/3f/" + H, std::nullopt},
      {std::string("pins/") + std::string(63, 'a') + std::string(1, '\0'), std::nullopt},
  };
  // The name is streamed into the failure message, so a failing row names itself.
  for (const auto& c : cases) EXPECT_EQ(kind_of(c.name), c.kind) << c.name;
}

TEST(ObjectNames, PrefixesAndWords) {
  EXPECT_EQ(prefix_of(Kind::Pack), "packs/");
  EXPECT_EQ(prefix_of(Kind::IndexSegment), "index/");
  EXPECT_EQ(word_of(Kind::IndexSegment), "index segment");
  EXPECT_EQ(word_of(Kind::Snapshot), "snapshot");
}

}  // namespace
}  // namespace backup::repo::replicate
