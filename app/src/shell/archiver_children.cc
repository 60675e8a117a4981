#include "shell/archiver_children.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

namespace shell {

// Everything here runs also after park_other_threads(), when a parked thread
// may hold the allocator's lock: no allocation, only system calls on
// buffers of fixed size.
namespace {

constexpr std::size_t kMaxPids = 1024;

// A small fixed set of process or thread ids.
struct PidSet {
  pid_t ids[kMaxPids];
  std::size_t n = 0;
  bool insert(pid_t p) {
    for (std::size_t i = 0; i < n; ++i)
      if (ids[i] == p) return false;
    if (n < kMaxPids) ids[n++] = p;
    return true;
  }
};

// The whole of a small /proc file into `buf` (cut at its size); -1 on failure.
ssize_t read_small(const char* path, char* buf, std::size_t size) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  std::size_t got = 0;
  while (got < size) {
    const ssize_t r = ::read(fd, buf + got, size - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  ::close(fd);
  return static_cast<ssize_t>(got);
}

// Calls fn(id) for every numeric entry of a /proc folder.
template <typename Fn>
void for_each_number(const char* folder, Fn fn) {
  const int fd = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  alignas(8) char buf[8192];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, fd, buf, sizeof buf);
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      // linux_dirent64: ino (8), off (8), reclen (2), type (1), name
      unsigned short reclen;
      std::memcpy(&reclen, buf + off + 16, sizeof reclen);
      const char* name = buf + off + 19;
      char* end = nullptr;
      const long id = std::strtol(name, &end, 10);
      if (id > 0 && end && *end == '\0') fn(static_cast<pid_t>(id));
      off += reclen;
    }
  }
  ::close(fd);
}

// State and parent from /proc/PID/stat: the fields after the command name,
// which may itself hold spaces or ")".
bool live_child_of(pid_t pid, pid_t parent) {
  char path[64], buf[1024];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const ssize_t n = read_small(path, buf, sizeof buf - 1);
  if (n <= 0) return false;
  buf[n] = '\0';
  const char* close = std::strrchr(buf, ')');
  if (!close) return false;
  char state = 0;
  int ppid = 0;
  if (std::sscanf(close + 1, " %c %d", &state, &ppid) != 2) return false;
  return ppid == parent && state != 'Z' && state != 'X';
}

bool runs_archiver(pid_t pid, std::string_view zub) {
  char path[64], buf[8192];
  std::snprintf(path, sizeof path, "/proc/%d/cmdline", static_cast<int>(pid));
  const ssize_t n = read_small(path, buf, sizeof buf);
  if (n <= 0) return false;
  std::string_view argv[3];
  std::size_t count = 0, start = 0;
  for (std::size_t i = 0; i < static_cast<std::size_t>(n) && count < 3; ++i)
    if (buf[i] == '\0') argv[count++] = std::string_view(buf + start, i - start), start = i + 1;
  // argv[0] for a program, argv[1] when an interpreter runs a script
  for (std::size_t i = 0; i + 1 < count; ++i)
    if (argv[i] == zub && argv[i + 1] == "backup") return true;
  return false;
}

template <typename Fn>
void for_each_archiver(std::string_view zub, Fn fn) {
  const pid_t self = ::getpid();
  for_each_number("/proc", [&](pid_t pid) {
    if (live_child_of(pid, self) && runs_archiver(pid, zub)) fn(pid);
  });
}

// A real-time signal nothing else in the process uses (JavaScriptCore takes
// SIGUSR2, glibc the first real-time ones).
int park_signal() { return SIGRTMIN + 7; }

std::atomic<int> g_parked{0};

void park(int) {
  g_parked.fetch_add(1);
  for (;;) ::pause();
}

}  // namespace

int park_other_threads() {
  struct sigaction sa {};
  sa.sa_handler = park;
  sigemptyset(&sa.sa_mask);
  ::sigaction(park_signal(), &sa, nullptr);
  const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
  static PidSet signalled;  // static: too large for every thread's stack
  signalled.n = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  // again until all have parked: a thread may have started one meanwhile
  while (std::chrono::steady_clock::now() < deadline) {
    for_each_number("/proc/self/task", [&](pid_t tid) {
      if (tid != self && signalled.insert(tid)) ::syscall(SYS_tgkill, ::getpid(), tid, park_signal());
    });
    if (g_parked.load() >= static_cast<int>(signalled.n)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return g_parked.load();
}

std::vector<pid_t> archiver_children(const std::string& zub_program) {
  std::vector<pid_t> found;
  for_each_archiver(zub_program, [&](pid_t p) { found.push_back(p); });
  return found;
}

int stop_archiver_children(const std::string& zub_program, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  static PidSet signalled;
  signalled.n = 0;
  for (;;) {
    bool any = false;
    for_each_archiver(zub_program, [&](pid_t p) {
      any = true;
      if (signalled.insert(p)) ::kill(p, SIGTERM);
    });
    if (!any || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return static_cast<int>(signalled.n);
}

}  // namespace shell
