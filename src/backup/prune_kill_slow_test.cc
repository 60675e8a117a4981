// Prunes killed at every stage through the program's test points.
#include "backup/forget_testing.h"

namespace backup::testing {
namespace {

// Killed at each stage: after the lock is deleted the repository checks
// clean (leftover packs at most), restores, and a second prune completes.
TEST_F(ForgetTest, KilledPruneLeavesARepositoryThatReads) {
  for (const char* point : {"prune-before-rewrite", "prune-after-rewrite", "prune-after-index",
                            "prune-before-segments", "prune-after-segments", "prune-after-packs"}) {
    TempDir here;
    repo = here / "R";
    ASSERT_EQ(zub({"init", repo, "--password-stdin"}, LINE).status, 0);
    backup(200), backup(200), backup(200);
    ASSERT_EQ(z({"forget", repo, "1"}).status, 0);
    age_everything();
    const auto killed = z({"prune", repo, "--grace", "0", "--max-waste", "0"}, {{"ZUB_TEST_KILL_AT", point}});
    EXPECT_EQ(killed.status, 128 + 9) << point;
    std::filesystem::remove(repo + "/locks/writer");
    const auto c = z({"check", repo});
    EXPECT_EQ(c.status, 0) << point << c.out;
    expect_sound();
    const auto again = z({"prune", repo, "--grace", "0"});
    EXPECT_EQ(again.status, 0) << point << again.err;
    expect_sound();
  }
}

}  // namespace
}  // namespace backup::testing
