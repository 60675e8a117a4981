/*
 * Tests workspace() against the fake backup engine, with TMPDIR pointed at a per-test folder so
 * that live workspace folders can be counted by their zub-chat- prefix. Most cases end by checking
 * that no such folder remains and that the vault lock can be taken again. The cases cover close,
 * an exception, a failing engine call, a timeout and stop signals. For signals, the binary reruns
 * itself as a child running the disabled test, which writes files into the test folder to announce
 * how far it got.
 */
#include "vault/workspace.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "util/process/testing.h"
#include "vault/layout.h"
#include "vault/testing.h"

namespace zub::vault {
namespace {

using process::testing::exists;
using process::testing::read_text;
using process::testing::ScopedEnv;
using process::testing::TempDir;
using process::testing::write_text;

std::vector<std::string> names_in(const std::string& dir) { return testing::entries_with_prefix(dir, ""); }

// The dot entries are dropped and the names sorted so that listings compare equal to fixed
// vectors.
std::vector<std::string> sorted_names(const std::string& dir) {
  auto n = names_in(dir);
  std::erase_if(n, [](const std::string& s) { return s == "." || s == ".."; });
  std::sort(n.begin(), n.end());
  return n;
}

// A vault over the folder-copy stand-in, with its own temporary folder.
class WorkspaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder must exist because TMPDIR points at it and workspace() makes its temporary folder
    // there.
    ASSERT_EQ(::mkdir(tmp.c_str(), 0700), 0);
    auto init = vault.engine({"init", vault.repo()}, true);
    ASSERT_TRUE(init.ok()) << init.error().message();
  }

  // Leaves a snapshot of the given files (name -> content) in the repository.
  void add_snapshot(const std::vector<std::pair<std::string, std::string>>& files) {
    TempDir src;
    for (const auto& [name, content] : files) write_text(src / name, content);
    ASSERT_TRUE(vault.engine({"run", vault.repo(), src.path(), "--read-all"}, true).ok());
  }

  std::vector<std::string> live_folders() const { return testing::entries_with_prefix(tmp, "zub-chat-"); }

  void expect_clean_and_unlocked() {
    EXPECT_TRUE(live_folders().empty());
    // Being able to take the lock here shows that the workspace released it.
    EXPECT_TRUE(vault.locked().ok());
  }

  // The declaration order matters: tmp is built from dir, and the ScopedEnv reads tmp, so each
  // member must be initialized before the next.
  TempDir dir;
  std::string tmp = dir / "tmp";
  ScopedEnv tmpdir{"TMPDIR", tmp};
  Vault vault = std::move(Vault::make(dir / "vault-data", testing::fake_backup(), "pw").value());
};

TEST_F(WorkspaceTest, NeverWrittenVaultGivesTheMarkerAndTwoEmptyFolders) {
  {
    auto ws = workspace(vault);
    ASSERT_TRUE(ws.ok()) << ws.error().message();
    const std::string& root = ws->path();
    // A vault never written to has exactly the marker and the two folders made by fill.
    EXPECT_EQ(sorted_names(root), (std::vector<std::string>{"conversations", "originals", "vault.json"}));
    EXPECT_EQ(read_text(root + "/vault.json"), kMarkerBytes);
    EXPECT_TRUE(sorted_names(root + "/conversations").empty());
    EXPECT_TRUE(sorted_names(root + "/originals").empty());
    ASSERT_EQ(live_folders().size(), 1u);
    struct stat st;
    ASSERT_EQ(::stat((tmp + "/" + live_folders()[0]).c_str(), &st), 0);
    // Only the permission bits are compared, and the folder must be readable by its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // the lock is held for the workspace's whole life
    EXPECT_EQ(vault.locked().error().message(), kLockBusy);
    EXPECT_EQ(workspace(vault).error().message(), kLockBusy);
    EXPECT_EQ(live_folders().size(), 1u);
    EXPECT_TRUE(ws->close().ok());
    expect_clean_and_unlocked();
  }
  // a read-only operation added no snapshot
  EXPECT_EQ(read_text(dir / "vault-data/calls"), "init\nlist\n");
  EXPECT_TRUE(sorted_names(dir / "vault-data/snapshots").empty());
}

TEST_F(WorkspaceTest, NewestSnapshotComesBack) {
  std::string id(64, 'c');
  {
    auto ws = workspace(vault);
    ASSERT_TRUE(ws.ok()) << ws.error().message();
    write_text(ws->path() + "/" + conversation_path(id), "{}");
    // A snapshot is stored from the workspace content so that the next workspace must restore it.
    ASSERT_TRUE(vault.engine({"run", vault.repo(), ws->path(), "--read-all"}, true).ok());
  }
  expect_clean_and_unlocked();
  auto ws = workspace(vault);
  ASSERT_TRUE(ws.ok()) << ws.error().message();
  EXPECT_EQ(read_text(ws->path() + "/" + conversation_path(id)), "{}");
  EXPECT_EQ(read_text(ws->path() + "/vault.json"), kMarkerBytes);
}

TEST_F(WorkspaceTest, OldSnapshotsWithoutFoldersGetThem) {
  // The snapshot holds only the marker, so the folders must come from fill.
  add_snapshot({{"vault.json", std::string(kMarkerBytes)}});
  auto ws = workspace(vault);
  ASSERT_TRUE(ws.ok()) << ws.error().message();
  EXPECT_EQ(sorted_names(ws->path()), (std::vector<std::string>{"conversations", "originals", "vault.json"}));
}

TEST_F(WorkspaceTest, ForeignSnapshotsAreRefused) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> files;
    std::string text;
  } cases[] = {
      {{{"notes.txt", "x"}}, "This is not a compatible conversation vault."},
      {{{"vault.json", R"({"format":"other-vault","version":1})"}}, "This is not a compatible conversation vault."},
      {{{"vault.json", R"({"format":"zub-chat-vault","version":2})"}}, "This is not a compatible conversation vault."},
      {{{"vault.json", R"({"format":"zub-chat-vault","version":1,"x":0})"}}, "This is not a compatible conversation vault."},
      {{{"vault.json", "zub-chat-vault 1"}}, "JSON is not valid at byte 0: a value was expected"},
  };
  // Each case adds a newer snapshot, so restore latest picks that case's files. The first case has
  // no marker at all, and for the last, which is not JSON, the reader's own error reaches the
  // caller.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    add_snapshot(c.files);
    auto ws = workspace(vault);
    ASSERT_FALSE(ws.ok());
    EXPECT_EQ(ws.error().message(), c.text);
    expect_clean_and_unlocked();
  }
  // spaced marker text is the same object
  add_snapshot({{"vault.json", "{ \"version\": 1, \"format\": \"zub-chat-vault\" }\n"}});
  // Passes because the marker is compared as a parsed object, not as text.
  EXPECT_TRUE(workspace(vault).ok());
}

TEST_F(WorkspaceTest, RemovedOnFailureExceptionAndTimeout) {
  // an exception inside the operation
  try {
    // ws is destroyed during unwinding before the catch runs, which removes the folder holding the
    // plaintext.
    auto ws = workspace(vault);
    ASSERT_TRUE(ws.ok());
    write_text(ws->path() + "/conversations/x.json", "plaintext");
    throw std::runtime_error("operation failed");
  } catch (const std::runtime_error&) {
  }
  expect_clean_and_unlocked();

  // a failing list (wrong password)
  auto wrong = Vault::make(vault.repo(), testing::fake_backup(), "wrong");
  // The same repository with another password makes list fail, and the error text starts with the
  // engine's failure message.
  auto failed = workspace(wrong.value());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message().find("ZUB operation list failed (exit 1)."), 0u);
  expect_clean_and_unlocked();

  // a restore that runs out of time
  add_snapshot({{"vault.json", std::string(kMarkerBytes)}});
  // These make the fake engine sleep 20 s on restore. With a 500 ms timeout and a 500 ms grace,
  // the call must end with kZubTimedOut.
  ScopedEnv on("FAKE_BACKUP_SLEEP_ON", "restore");
  ScopedEnv seconds("FAKE_BACKUP_SLEEP", "20");
  vault.set_limits({.timeout = std::chrono::milliseconds(500), .grace = std::chrono::milliseconds(500)});
  auto timed_out = workspace(vault);
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error().message(), kZubTimedOut);
  expect_clean_and_unlocked();
}

// Run by the test below in a child process: holds a workspace until a signal.
TEST(WorkspaceSignal, DISABLED_HoldUntilSignalled) {
  // The parent supplies the shared folder. The ready file is written before workspace() is taken,
  // and the opened file holds the content path once it exists.
  const std::string dir = std::getenv("VAULT_TEST_DIR");
  auto v = Vault::make(dir + "/vault-data", testing::fake_backup(), "pw");
  ASSERT_TRUE(v.ok());
  write_text(dir + "/ready", "1");
  auto ws = workspace(v.value());
  ASSERT_TRUE(ws.ok()) << ws.error().message();
  write_text(ws->path() + "/conversations/secret.json", "plaintext");
  write_text(dir + "/opened", ws->path());
  // It holds the workspace well past the parent's wait, so only the signal can end the child.
  std::this_thread::sleep_for(std::chrono::seconds(30));
}

// Waits (bounded) until `done` holds.
template <class F>
bool wait_for(F done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  // The condition is polled every 20 ms until it holds or the limit passes.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TEST_F(WorkspaceTest, StopSignalsRemoveLiveWorkspaces) {
  add_snapshot({{"vault.json", std::string(kMarkerBytes)}});
  struct Case {
    int signal;
    bool during_restore;  // the signal comes while `zub` restores
  } cases[] = {{SIGTERM, false}, {SIGINT, false}, {SIGHUP, false}, {SIGTERM, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "signal " << c.signal << (c.during_restore ? " during restore" : ""));
    ::unlink((dir / "ready").c_str());
    ::unlink((dir / "opened").c_str());
    // The child needs the shared folder and the same TMPDIR so that its workspace shows up in
    // live_folders().
    std::vector<std::pair<std::string, std::optional<std::string>>> env = {{"VAULT_TEST_DIR", dir.path()},
                                                                           {"TMPDIR", tmp}};
    if (c.during_restore) {
      env.push_back({"FAKE_BACKUP_SLEEP_ON", "restore"});
      env.push_back({"FAKE_BACKUP_SLEEP", "20"});
    }
    // The log is captured before the child starts so that its engine calls can be compared against
    // it.
    const std::string calls_before = read_text(dir / "vault-data/calls");
    auto child = testing::start_self("WorkspaceSignal.DISABLED_HoldUntilSignalled", env);
    if (c.during_restore) {
      // The folder appears before list runs. The fixed wait then lets list finish so the signal
      // lands while restore sleeps.
      ASSERT_TRUE(wait_for([&] { return !live_folders().empty(); }));
      std::this_thread::sleep_for(std::chrono::milliseconds(700));  // list done, restore asleep
    } else {
      ASSERT_TRUE(wait_for([&] { return exists(dir / "opened"); }));
      // The workspace is fully open with plaintext inside before the signal is sent.
      EXPECT_TRUE(exists(read_text(dir / "opened") + "/conversations/secret.json"));
    }
    ::kill(child.pid(), c.signal);
    const auto end = child.communicate({.timeout = std::chrono::seconds(30)});
    ASSERT_TRUE(end.ok());
    EXPECT_FALSE(end->timed_out);
    // The child must end by the signal itself, not by a normal exit, yet its folder must be gone.
    EXPECT_EQ(end->signal, c.signal) << end->out << end->err;
    EXPECT_TRUE(live_folders().empty());
    if (c.during_restore) {
      // the restoring `zub` was ended too: it never got to finish
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      EXPECT_EQ(read_text(dir / "vault-data/calls"), calls_before + "list\n");
    }
    // The child's death frees the lock for this process.
    EXPECT_TRUE(vault.locked().ok());
  }
}

}  // namespace
}  // namespace zub::vault
