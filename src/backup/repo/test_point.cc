/*
 * Reads the two test variables at each named point: a matching kill variable raises SIGKILL at
 * once, and a matching pause variable creates a marker file and then polls for a go file.
 */
#include "backup/repo/test_point.h"

#include <fcntl.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "util/platform.h"

namespace backup::repo {

void test_point(std::string_view point) {
  auto& os = zub::platform::current();
  if (const auto kill_at = os.getenv("ZUB_TEST_KILL_AT"); kill_at && *kill_at == point) ::raise(SIGKILL);
  const auto pause = os.getenv("ZUB_TEST_PAUSE_AT");
  if (!pause) return;
  const auto colon = pause->find(':');
  if (colon == std::string::npos || std::string_view(*pause).substr(0, colon) != point) return;
  const std::string path = pause->substr(colon + 1);
  if (auto fd = os.open(path + ".reached", O_WRONLY | O_CREAT, 0600); fd.ok()) (void)os.close(fd.value());
  // 6000 polls of 10 ms cap the wait at 60 seconds; a timeout just returns.
  for (int waited_ms = 0; waited_ms < 60000; waited_ms += 10) {
    if (os.stat(path + ".go").ok()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace backup::repo
