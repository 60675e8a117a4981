/*
 * Tests the autostart entry: the Exec line for plain, spaced, quote-bearing and percent-bearing
 * paths; switching it on and off through the page commands; the fallback to the home folder; and
 * failures that leave no temporary file and answer with the system's own error text.
 */
#include "commands/login_item.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "commands/testing.h"
#include "util/process/testing.h"

namespace commands {
namespace {

using zub::process::testing::exists;
using zub::process::testing::read_text;
using zub::process::testing::ScopedEnv;
using zub::process::testing::TempDir;
using zub::process::testing::write_text;

TEST(LoginItem, TheEntryStartsTheProgramMinimized) {
  // The third case traced: '$' and '"' force quotes and get a backslash each, and desktop escaping
  // then doubles every backslash, giving Exec="/opt/a\\$b\\"c/zub".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/usr/bin/zub-backup-app", "Exec=/usr/bin/zub-backup-app --minimized"},
      {"/opt/My Apps/zub", "Exec=\"/opt/My Apps/zub\" --minimized"},
      {"/opt/a$b\"c/zub", "Exec=\"/opt/a\\\\$b\\\\\"c/zub\" --minimized"},
      {"/opt/100%/zub", "Exec=/opt/100%%/zub --minimized"},
  };
  for (const auto& [program, line] : cases) {
    const std::string text = LoginItem(program).entry_text();
    EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << text;
    EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u);
    EXPECT_NE(text.find("\nName=ZUB Backup\n"), std::string::npos);
  }
}

TEST(LoginItem, OnOffOnThroughThePage) {
  TempDir config;
  ScopedEnv xdg{"XDG_CONFIG_HOME", config.path()};
  testing::Page page("/usr/bin/zub-backup-app");
  const std::string entry = config / "autostart/zub-backup.desktop";
  // No entry file exists yet, so ENOENT reads as false.
  EXPECT_EQ(page.call("autostart_get").value, "false");
  for (const bool on : {true, false, true}) {
    const auto set = page.call("autostart_set", {{"on", on}});
    ASSERT_TRUE(set.ok) << set.error;
    EXPECT_EQ(set.value, "null");
    EXPECT_EQ(exists(entry), on);
    EXPECT_EQ(page.call("autostart_get").value, on ? "true" : "false");
  }
  // Three successful writes, each renamed over the entry, leave no ".tmp" behind.
  EXPECT_FALSE(exists(entry + ".tmp"));
  // the user switched it off in the desktop's settings
  write_text(entry, read_text(entry) + "Hidden=true\n");
  EXPECT_EQ(page.call("autostart_get").value, "false");
  // a second disable is no error
  EXPECT_TRUE(page.call("autostart_set", {{"on", false}}).ok);
  EXPECT_TRUE(page.call("autostart_set", {{"on", false}}).ok);
  // A non-boolean `on` is refused with the argument error text, and the login item is never
  // reached.
  EXPECT_EQ(page.call("autostart_set", {{"on", "yes"}}).error,
            "invalid args `on` for command `autostart_set`: invalid type: string \"yes\", expected a boolean");
}

TEST(LoginItem, HomeIsTheFallback) {
  TempDir home;
  // An empty XDG_CONFIG_HOME counts as unset, so the path is built under HOME.
  ScopedEnv xdg{"XDG_CONFIG_HOME", ""};
  ScopedEnv h{"HOME", home.path()};
  EXPECT_EQ(LoginItem("/p").entry_path().value(), home / ".config/autostart/zub-backup.desktop");
}

TEST(LoginItem, AFailedEnableLeavesNoTemporaryFile) {
  TempDir config;
  ScopedEnv xdg{"XDG_CONFIG_HOME", config.path()};
  const std::string entry = config / "autostart/zub-backup.desktop";
  ASSERT_EQ(::mkdir((config / "autostart").c_str(), 0700), 0);
  // With a directory at the entry path, the rename of the temporary file onto it fails with
  // EISDIR.
  ASSERT_EQ(::mkdir(entry.c_str(), 0700), 0);
  write_text(entry + "/keep", "");
  testing::Page page;
  // the check itself fails: false
  EXPECT_EQ(page.call("autostart_get").value, "false");
  EXPECT_EQ(page.call("autostart_set", {{"on", true}}).error, "Is a directory (os error 21)");
  EXPECT_FALSE(exists(entry + ".tmp"));
}

TEST(LoginItem, AnUnwritableFolderIsTheSystemsText) {
  // Root ignores folder permissions, so this branch puts a regular file where the autostart folder
  // should be, and creating the folder fails with EEXIST.
  if (::geteuid() == 0) {
    // root writes anywhere: a file where the folder should be fails for all
    TempDir config;
    ScopedEnv xdg{"XDG_CONFIG_HOME", config.path()};
    write_text(config / "autostart", "not a folder");
    testing::Page page;
    const auto set = page.call("autostart_set", {{"on", true}});
    ASSERT_FALSE(set.ok);
    EXPECT_EQ(set.error, "File exists (os error 17)");
    EXPECT_EQ(page.call("autostart_get").value, "false");
    return;
  }
  TempDir config;
  ScopedEnv xdg{"XDG_CONFIG_HOME", config.path()};
  ::mkdir((config / "autostart").c_str(), 0500);
  testing::Page page;
  const auto set = page.call("autostart_set", {{"on", true}});
  ASSERT_FALSE(set.ok);
  EXPECT_EQ(set.error, "Permission denied (os error 13)");
}

}  // namespace
}  // namespace commands
