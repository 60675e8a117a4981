// forget and prune through the real program, on real repositories; `check`
// and restores judge every result.
#include <thread>

#include "backup/forget_testing.h"

namespace backup::testing {
namespace {

// A wrong password fails before the mode rule is seen; with the right one each of the three
// argument sets fails on the mode rule, so --keep-last 0 counts as no rule.
TEST_F(ForgetTest, ModeRuleIsCheckedAfterTheSecret) {
  backup();
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"forget", repo, "--keep-last", "0"}, {"forget", repo}, {"forget", repo, "1", "--keep-daily", "2"}}) {
    const auto o = zub(args, "", {{"ZUB_PASSWORD", "wrong password"}});
    EXPECT_NE(o.err.find("password"), std::string::npos) << o.err;  // the secret is asked first
    const auto right = z(args);
    EXPECT_EQ(right.status, 1);
    EXPECT_NE(right.err.find("name snapshots to forget, or give at least one --keep-* rule (not both)"),
              std::string::npos)
        << right.err;
  }
  // Every attempt failed, so the one snapshot remains.
  EXPECT_EQ(count("snapshots"), 1u);
}

TEST_F(ForgetTest, NamedForget) {
  backup(), backup(), backup();
  // latest names #3, the newest, which forget refuses to remove.
  const auto newest = z({"forget", repo, "latest"});
  EXPECT_EQ(newest.status, 1);
  EXPECT_NE(newest.err.find("snapshot #3 is the newest snapshot and stays: the next backup builds on it"),
            std::string::npos)
      << newest.err;
  ASSERT_EQ(z({"protect", repo, "latest"}).status, 0);
  const auto pinned = z({"forget", repo, "3"});
  EXPECT_NE(pinned.err.find("snapshot #3 is the protected snapshot and stays: unprotect it first"), std::string::npos)
      << pinned.err;
  // One refused name fails the whole command: #1 stays as well as #3.
  const auto both = z({"forget", repo, "1", "3"});
  EXPECT_EQ(both.status, 1);
  EXPECT_EQ(count("snapshots"), 3u);  // neither was forgotten

  // Naming #1 twice forgets it once.
  const auto one = z({"forget", repo, "1", "1"});
  ASSERT_EQ(one.status, 0) << one.err;
  // Keep lines list their reasons in parentheses, empty for #2; forget lines have none, and the
  // summary follows the plan.
  const std::regex shape(
      "keep    #2    [0-9a-f]{8}  \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d UTC  \\(\\)\n"
      "keep    #3    [0-9a-f]{8}  \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d UTC  \\(protected, newest\\)\n"
      "forget  #1    [0-9a-f]{8}  \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d UTC\n"
      "forgot 1 snapshot\\(s\\); their data is reclaimed by `zub backup prune`\n");
  EXPECT_TRUE(std::regex_match(one.out, shape)) << one.out;
  EXPECT_EQ(count("snapshots"), 2u);
  expect_sound();
}

TEST_F(ForgetTest, RulesDryRunNeverPrunes) {
  backup(), backup(), backup();
  age_everything();
  // --dry-run returns before the prune step, so --prune and --grace 0 have no effect here.
  const auto dry = z({"forget", repo, "--keep-last", "1", "--dry-run", "--prune", "--grace", "0"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_NE(dry.out.find("keep    #3"), std::string::npos);
  EXPECT_NE(dry.out.find("(last, newest)"), std::string::npos);
  EXPECT_TRUE(dry.out.ends_with("dry run: nothing was removed\n")) << dry.out;
  // The word prune is absent from all output, showing the prune step never ran.
  EXPECT_EQ(dry.out.find("prune"), std::string::npos);
  EXPECT_EQ(count("snapshots"), 3u);
  // The three index segments stay unmerged.
  EXPECT_EQ(count("index"), 3u);
}

TEST_F(ForgetTest, EmptyRepositoryStillPrunes) {
  // With no snapshots the plan forgets nothing, yet --prune still runs.
  const auto o = z({"forget", repo, "--keep-daily", "3", "--prune"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out.substr(0, o.out.find('\n') + 1), "nothing to forget\n");
  EXPECT_NE(o.out.find("prune done: 0 snapshot(s) stay"), std::string::npos) << o.out;
}

// A snapshot pinned between the plan and the deletion stays, and nothing is
// forgotten: forget reads the pins again under the lock.
TEST_F(ForgetTest, ProtectDuringPlanningStopsTheForget) {
  backup(), backup();
  const std::string gate = dir / "gate";
  cli::testing::Outcome forgotten;
  // The forget pauses at its forget-planned test point, after planning and before deleting; the
  // main thread waits up to 3000 × 10 ms = 30 s for the .reached file, protects #1, then creates
  // .go to let it continue.
  std::thread t([&] { forgotten = z({"forget", repo, "1"}, {{"ZUB_TEST_PAUSE_AT", "forget-planned:" + gate}}); });
  for (int i = 0; i < 3000 && !std::filesystem::exists(gate + ".reached"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto p = z({"protect", repo, "1"});
  EXPECT_EQ(p.status, 0) << p.err;
  std::ofstream(gate + ".go").close();
  t.join();
  EXPECT_EQ(forgotten.status, 1);
  EXPECT_NE(forgotten.err.find("snapshot #1 became protected while forget was planning; nothing was forgotten; run "
                               "forget again"),
            std::string::npos)
      << forgotten.err;
  EXPECT_EQ(count("snapshots"), 2u);
  // The failed forget still leaves no writer lock behind.
  EXPECT_FALSE(std::filesystem::exists(repo + "/locks/writer"));
}

// The desktop application's road, twice within the hour: the second prune
// must not delete packs the first one's (young) merged segment names.
TEST_F(ForgetTest, TwoForgetAndPruneCyclesStaySound) {
  std::vector<std::string> merged;  // the first prune's segments stay young
  for (int cycle = 0; cycle < 2; ++cycle) {
    backup(300, true), backup(300, true), backup(300, true);
    age_everything();
    // Touching the first cycle's segments after age_everything makes them count as young against
    // --grace 1.
    for (const auto& name : merged) (void)run_program({"/usr/bin/touch", name});
    const auto o = z({"forget", repo, "--keep-last", "2", "--keep-daily", "1", "--prune", "--grace", "1"});
    ASSERT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_NE(o.out.find("prune done"), std::string::npos);
    expect_sound();
    // Every file in the index folder is collected after each cycle, ready to be touched in the
    // next.
    for (const auto& e : std::filesystem::directory_iterator(repo + "/index")) merged.push_back(e.path().string());
  }
}

TEST_F(ForgetTest, PruneDryRunWritesNothing) {
  backup(), backup(), backup();
  ASSERT_EQ(z({"forget", repo, "1", "2"}).status, 0);
  age_everything();
  // Files changed within the last hour, listed before and after; equal lists show the dry run
  // wrote nothing.
  const auto before = run_program({"/usr/bin/find", repo, "-type", "f", "-newermt", "1 hour ago"});
  const auto dry = z({"prune", repo, "--dry-run", "--grace", "1", "--max-waste", "0"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_NE(dry.out.find("prune (dry run, nothing changed): 1 snapshot(s) stay\n  would delete "), std::string::npos)
      << dry.out;
  EXPECT_NE(dry.out.find("would merge 3 index segment(s) into one"), std::string::npos) << dry.out;
  EXPECT_NE(dry.out.find("to reclaim)"), std::string::npos);
  const auto after = run_program({"/usr/bin/find", repo, "-type", "f", "-newermt", "1 hour ago"});
  EXPECT_EQ(before.out, after.out);  // nothing new, and the lock is gone again
  EXPECT_FALSE(std::filesystem::exists(repo + "/locks/writer"));
  // The three segments stay unmerged although the dry run reports a merge.
  EXPECT_EQ(count("index"), 3u);
}

TEST_F(ForgetTest, PruneTable) {
  struct Case {
    const char* what;
    std::vector<std::string> options;
    const char* expect;
  } cases[] = {
      {"a grace too long for the clock saturates", {"--grace", "5124095576030432"}, "  0 pack(s) are younger"},
      {"max waste 100 never rewrites", {"--grace", "1", "--max-waste", "100"}, "rewrite 0 partly used"},
      {"max waste 0 rewrites every used pack", {"--grace", "1", "--max-waste", "0"}, "rewrite 3 partly used"},
      {"grace 0", {"--grace", "0"}, "merge 3 index segment(s)"},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh repository with three snapshots in its own temporary folder.
    TempDir here;
    repo = here / "R";
    ASSERT_EQ(zub({"init", repo, "--password-stdin"}, LINE).status, 0);
    backup(), backup(), backup();
    age_everything();
    std::vector<std::string> args{"prune", repo};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const auto o = z(args);
    ASSERT_EQ(o.status, 0) << c.what << o.err;
    // The huge grace case checks a different text: all 3 packs are reported as younger than the
    // grace period.
    if (std::string(c.expect).starts_with("  0 pack(s) are younger"))
      EXPECT_NE(o.out.find("3 pack(s) are younger than the grace period and were left alone"), std::string::npos)
          << c.what << o.out;
    else
      EXPECT_NE(o.out.find(c.expect), std::string::npos) << c.what << o.out;
    expect_sound();
  }
}

TEST_F(ForgetTest, OddNamesAreLeftAlone) {
  backup(), backup();
  ASSERT_EQ(z({"forget", repo, "1"}).status, 0);
  // Names outside the pack and segment forms, one in packs and one in index, must survive a prune
  // with grace 0.
  std::ofstream(repo + "/packs/notes.txt") << "mine";
  std::ofstream(repo + "/index/README") << "mine";
  age_everything();
  const auto o = z({"prune", repo, "--grace", "0", "--max-waste", "0"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(std::filesystem::exists(repo + "/packs/notes.txt"));
  EXPECT_TRUE(std::filesystem::exists(repo + "/index/README"));
  expect_sound();
}

TEST_F(ForgetTest, BackupDuringPruneIsRefused) {
  backup(), backup();
  const std::string gate = dir / "gate";
  cli::testing::Outcome pruned;
  age_everything();
  std::thread t([&] {
    // Prune pauses at prune-before-rewrite, and a backup started meanwhile is refused instead of
    // waiting.
    pruned = z({"forget", repo, "1", "--prune", "--grace", "0"}, {{"ZUB_TEST_PAUSE_AT", "prune-before-rewrite:" + gate}});
  });
  for (int i = 0; i < 3000 && !std::filesystem::exists(gate + ".reached"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto run = z({"run", repo, src});
  std::ofstream(gate + ".go").close();
  t.join();
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("another backup is writing to this repository"), std::string::npos) << run.err;
  // The paused prune then finishes normally and the repository stays sound.
  EXPECT_EQ(pruned.status, 0) << pruned.err;
  expect_sound();
}

// An empty folder's tree and a file of four zero bytes share an id. The
// used set tells them apart, so the pack holding only the still-needed tree
// (beside a forgotten root) is not deleted.
TEST_F(ForgetTest, ATreeAndAChunkOfOneIdAreBothUsed) {
  std::filesystem::create_directories(src + "/e");
  ASSERT_EQ(z({"run", repo, src}).status, 0);  // pack 1: the empty tree, root 1
  std::ofstream(src + "/z", std::ios::binary).write("\0\0\0\0", 4);
  ASSERT_EQ(z({"run", repo, src}).status, 0);  // pack 2: the four zero bytes, root 2
  ASSERT_EQ(z({"forget", repo, "1"}).status, 0);
  age_everything();
  const auto o = z({"prune", repo, "--grace", "0"});
  ASSERT_EQ(o.status, 0) << o.err;
  // check with --read-data and a restore of latest confirm that both the empty folder and the
  // four-byte file survived the prune.
  const auto c = z({"check", repo, "--read-data"});
  EXPECT_EQ(c.status, 0) << c.out;
  const auto r = z({"restore", repo, "latest", dir / "out"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::filesystem::is_directory(dir / "out/e"));
  EXPECT_EQ(std::filesystem::file_size(dir / "out/z"), 4u);
}

TEST_F(ForgetTest, UnindexedPacksSegmentsAndAnUnlistedBlob) {
  backup(), backup();
  // a pack an interrupted backup left: young first, then old
  const std::string stray = repo + "/packs/ab/ab" + std::string(62, '0');
  std::filesystem::create_directories(repo + "/packs/ab");
  std::ofstream(stray) << "left behind";
  age_everything();
  (void)run_program({"/usr/bin/touch", stray});
  auto o = z({"prune", repo, "--grace", "1"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("  1 pack(s) are younger than the grace period and were left alone\n"), std::string::npos);
  EXPECT_NE(o.out.find("  merge 2 index segment(s) into one\n"), std::string::npos) << o.out;  // two old ones
  EXPECT_EQ(count("index"), 1u);
  EXPECT_TRUE(std::filesystem::exists(stray));
  age_everything();
  // one old segment and nothing else to do: a real run changes nothing, a dry run would merge it
  const auto dry = z({"prune", repo, "--grace", "1", "--dry-run"});
  EXPECT_NE(dry.out.find("  would delete 1 pack(s) (1 of them left by interrupted backups)\n"), std::string::npos)
      << dry.out;
  EXPECT_NE(dry.out.find("  would merge 1 index segment(s) into one\n"), std::string::npos) << dry.out;
  // Now aged, the stray is deleted as a pack left by an interrupted backup.
  o = z({"prune", repo, "--grace", "1"});
  EXPECT_NE(o.out.find("  delete 1 pack(s) (1 of them left by interrupted backups)\n"), std::string::npos) << o.out;
  EXPECT_FALSE(std::filesystem::exists(stray));
  expect_sound();
  age_everything();
  // After aging again there is nothing left to merge.
  o = z({"prune", repo, "--grace", "1"});
  EXPECT_NE(o.out.find("  merge 0 index segment(s) into one\n"), std::string::npos) << o.out;

  // the index lost: the trees cannot be read, and nothing is written
  for (const auto& e : std::filesystem::directory_iterator(repo + "/index")) std::filesystem::remove(e.path());
  // With every segment removed, prune fails while reading trees, writes no new segment and deletes
  // neither of the two packs.
  o = z({"prune", repo, "--grace", "0"});
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("cannot be read: blob "), std::string::npos) << o.err;
  EXPECT_EQ(count("index"), 0u);
  EXPECT_EQ(count("packs"), 2u);
}

}  // namespace
}  // namespace backup::testing
