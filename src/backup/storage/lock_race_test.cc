// Two processes that take the lock at the same moment: exactly one wins.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "backup/storage/local_storage.h"
#include "backup/storage/lock.h"
#include "backup/storage/testing.h"

namespace backup::repo {
namespace {

using storage::LocalStorage;
using storage::testing::TempDir;
using zub::ErrorKind;

TEST(LockRace, ExactlyOneOfTwoProcessesWins) {
  TempDir dir;
  const std::string root = dir.path() + "/repo";
  LocalStorage s(root);
  ASSERT_TRUE(s.put("config", zub::Bytes{1}).ok());
  for (int round = 0; round < 200; ++round) {
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    pid_t children[2];
    for (auto& child : children) {
      child = ::fork();
      if (child == 0) {
        ::close(go[1]);
        char c;
        (void)::read(go[0], &c, 1);  // both start when the pipe closes
        LocalStorage mine(root);
        auto lock = Lock::take(mine);
        // leave without releasing: the winner's lock must stay until both tried
        if (lock.ok()) ::_exit(0);
        ::_exit(lock.error().kind() == ErrorKind::WouldBlock ? 1 : 2);
      }
      ASSERT_GT(child, 0);
    }
    ::close(go[0]);
    ::close(go[1]);
    int wins = 0, blocked = 0;
    for (const pid_t child : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status));
      wins += WEXITSTATUS(status) == 0;
      blocked += WEXITSTATUS(status) == 1;
    }
    ASSERT_EQ(wins, 1) << "round " << round;
    ASSERT_EQ(blocked, 1) << "round " << round;
    ASSERT_TRUE(s.remove("locks/writer").ok());
    ASSERT_TRUE(s.clear_partial().ok());
  }
}

}  // namespace
}  // namespace backup::repo
