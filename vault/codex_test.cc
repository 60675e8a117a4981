// Finding and running Codex, with the stand-in (testdata/fake_codex.py) as
// the program found.
#include "vault/codex.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "util/platform.h"
#include "util/process/testing.h"
#include "vault/codex_testing.h"

namespace zub::vault::codex {
namespace {

using process::testing::ScopedEnv;
using process::testing::TempDir;

// Makes the machine's own fixed Codex paths look absent, or one of them present.
class FixedPaths : public platform::PlatformWrapper {
 public:
  // The one fixed path reported as present; empty means neither is.
  std::string present;
  Result<struct stat> stat(const std::string& p) override {
    if (p == "/opt/homebrew/bin/codex" || p == "/usr/local/bin/codex") {
      if (p != present) return Error::from_errno(ENOENT);
      // The present path takes /bin/sh's status, so it looks like an existing regular file.
      return inner_.stat("/bin/sh");
    }
    return inner_.stat(p);
  }
};

class Discovery : public ::testing::Test {
 protected:
  TempDir dir;
  // PATH names a folder that is never created, so the search path finds nothing.
  ScopedEnv path{"PATH", dir / "empty-bin"};
  // HOME points at a folder created later in some tests, so ~/.local/bin/codex starts absent.
  ScopedEnv home{"HOME", dir / "home"};
  ScopedEnv local{"LOCALAPPDATA", std::nullopt};
  FixedPaths fixed;
  // Declared after fixed, so it is built after fixed and gone before fixed is destroyed.
  platform::ScopedPlatform use_fixed{fixed};
};

TEST_F(Discovery, NothingAnywhereIsEmpty) { EXPECT_EQ(discover_codex(), ""); }

TEST_F(Discovery, SearchPathFirstThenFixedFilesThenLocalAppData) {
  // each step is found only once the steps before it have nothing
  const std::string app = dir / "app";
  ::mkdir(app.c_str(), 0755);
  ::mkdir((app + "/OpenAI").c_str(), 0755);
  ::mkdir((app + "/OpenAI/Codex").c_str(), 0755);
  ::mkdir((app + "/OpenAI/Codex/bin").c_str(), 0755);
  // The copy in 1.0 then gets its times set to 1,000,000 seconds after the epoch. That makes the
  // 0.9 copy the newest-modified one, whatever its folder name.
  const std::string older = testing::install_fake_codex(app + "/OpenAI/Codex/bin/1.0", "codex.exe");
  const std::string newer = testing::install_fake_codex(app + "/OpenAI/Codex/bin/0.9", "codex.exe");
  const struct timespec times[2] = {{1'000'000, 0}, {1'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, older.c_str(), times, 0), 0);
  // Named not-codex, so the 2.0 folder holds no codex.exe and is passed over.
  testing::install_fake_codex(app + "/OpenAI/Codex/bin/2.0", "not-codex");
  ScopedEnv with_app("LOCALAPPDATA", app);
  EXPECT_EQ(discover_codex(), newer);

  ::mkdir((dir / "home").c_str(), 0755);
  ::mkdir((dir / "home/.local").c_str(), 0755);
  // Creates home/.local/bin, which now takes precedence over LOCALAPPDATA.
  const std::string in_home = testing::install_fake_codex(dir / "home/.local/bin");
  EXPECT_EQ(discover_codex(), in_home);

  // A fixed path beats the home copy, and /opt/homebrew/bin/codex is checked before
  // /usr/local/bin/codex.
  fixed.present = "/usr/local/bin/codex";
  EXPECT_EQ(discover_codex(), "/usr/local/bin/codex");
  fixed.present = "/opt/homebrew/bin/codex";
  EXPECT_EQ(discover_codex(), "/opt/homebrew/bin/codex");

  const std::string plain = testing::install_fake_codex(dir / "bin2");
  // The relative entry is skipped and the empty-bin entry has no program, so bin2's codex is found
  // before any fixed path.
  ScopedEnv two("PATH", "relative:" + (dir / "empty-bin") + ":" + (dir / "bin2"));
  EXPECT_EQ(discover_codex(), plain);
  const std::string exe = testing::install_fake_codex(dir / "bin3", "codex.exe");
  // codex.exe in the later bin3 still wins over codex in bin2.
  ScopedEnv three("PATH", (dir / "bin2") + ":" + (dir / "bin3"));
  EXPECT_EQ(discover_codex(), exe) << "codex.exe anywhere on the path comes before codex";
}

TEST_F(Discovery, AProgramOnThePathMustBeExecutable) {
  const std::string c = testing::install_fake_codex(dir / "bin");
  ::chmod(c.c_str(), 0644);
  ScopedEnv p("PATH", dir / "bin");
  EXPECT_EQ(discover_codex(), "");
}

class Running : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedEnv home{"HOME", dir.path()};
  std::string codex = testing::install_fake_codex(dir / "bin");
};

TEST_F(Running, FailuresAndTheRegistrationRead) {
  EXPECT_EQ(run_codex("", {"mcp"}).error().message(), kNotFound);
  EXPECT_EQ(run_codex(dir / "nothing", {"mcp"}).error().message(), kNotFound);
  // dir/bin exists but is a folder, so is_regular_file fails.
  EXPECT_EQ(run_codex(dir / "bin", {"mcp"}).error().message(), kNotFound) << "a folder is no program";
  EXPECT_FALSE(registered_server("").has_value());
  EXPECT_FALSE(registered_server(dir / "nothing").has_value());

  // nothing registered: Codex exits 1
  EXPECT_EQ(run_codex(codex, {"mcp", "get", "zub-vault", "--json"}).error().message(), kFailed);
  // A failed run makes registered_server give nothing rather than an error.
  EXPECT_FALSE(registered_server(codex).has_value());

  const auto added = run_codex(codex, {"mcp", "add", "zub-vault", "--", "/bin/zub-vault", "--repo", "/r", "serve"});
  ASSERT_TRUE(added.ok()) << added.error().message();
  EXPECT_EQ(*added, "Added global MCP server 'zub-vault'.\n");
  const auto server = registered_server(codex);
  ASSERT_TRUE(server.has_value());
  EXPECT_EQ((*server)["transport"]["args"], nlohmann::json::parse(R"(["--repo", "/r", "serve"])"));

  // Each mode set here yields output that registered_server rejects. The empty mode at 366 goes
  // back to the normal behaviour.
  testing::set_fake_codex_mode(dir.path(), "garbage");
  EXPECT_FALSE(registered_server(codex).has_value());
  testing::set_fake_codex_mode(dir.path(), "exit1");
  EXPECT_FALSE(registered_server(codex).has_value());
  testing::set_fake_codex_mode(dir.path(), "");
  testing::set_fake_registration(dir.path(), "[1, 2]");
  EXPECT_FALSE(registered_server(codex).has_value()) << "not an object";

  ::chmod(codex.c_str(), 0644);
  const auto denied = run_codex(codex, {"mcp"});
  EXPECT_EQ(denied.error().message(), "Permission denied (os error 13)");
}

TEST(Option, TheItemAfterTheFirstOccurrence) {
  const std::vector<std::string> args = {"--repo", "/a", "--zub", "/z", "--repo", "/b", "--last"};
  EXPECT_EQ(option(args, "--repo"), "/a");
  EXPECT_EQ(option(args, "--zub"), "/z");
  // --last is the final item, so it has no value.
  EXPECT_EQ(option(args, "--last"), "");
  EXPECT_EQ(option(args, "--none"), "");
  EXPECT_EQ(option({}, "--repo"), "");
}

}  // namespace
}  // namespace zub::vault::codex
