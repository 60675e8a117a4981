#include "shell/archiver_children.h"

#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>

namespace shell {

namespace {

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

struct ProcStat {
  char state = 0;
  pid_t ppid = 0;
};

// The fields after the command name, which may itself hold spaces or ")".
bool read_stat(pid_t pid, ProcStat& out) {
  const std::string s = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = s.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(s.substr(close + 1));
  return static_cast<bool>(rest >> out.state >> out.ppid);
}

bool runs_archiver(pid_t pid, const std::string& zub) {
  const std::string cmdline = read_file("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> argv;
  std::size_t start = 0;
  for (std::size_t i = 0; i < cmdline.size(); ++i)
    if (cmdline[i] == '\0') argv.push_back(cmdline.substr(start, i - start)), start = i + 1;
  // argv[0] for a program, argv[1] when an interpreter runs a script
  for (std::size_t i = 0; i < 2 && i + 1 < argv.size(); ++i)
    if (argv[i] == zub && argv[i + 1] == "backup") return true;
  return false;
}

// A real-time signal nothing else in the process uses (JavaScriptCore takes
// SIGUSR2, glibc the first real-time ones).
int park_signal() { return SIGRTMIN + 7; }

std::atomic<int> g_parked{0};

void park(int) {
  g_parked.fetch_add(1);
  for (;;) ::pause();
}

std::vector<pid_t> other_threads() {
  std::vector<pid_t> tids;
  const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(d)) {
      const long tid = std::strtol(e->d_name, nullptr, 10);
      if (tid > 0 && tid != self) tids.push_back(static_cast<pid_t>(tid));
    }
    ::closedir(d);
  }
  return tids;
}

}  // namespace

int park_other_threads() {
  struct sigaction sa {};
  sa.sa_handler = park;
  sigemptyset(&sa.sa_mask);
  ::sigaction(park_signal(), &sa, nullptr);
  std::set<pid_t> signalled;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  // again until all have parked: a thread may have started one meanwhile
  while (std::chrono::steady_clock::now() < deadline) {
    for (pid_t tid : other_threads())
      if (signalled.insert(tid).second) ::syscall(SYS_tgkill, ::getpid(), tid, park_signal());
    if (g_parked.load() >= static_cast<int>(signalled.size())) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return g_parked.load();
}

std::vector<pid_t> archiver_children(const std::string& zub_program) {
  std::vector<pid_t> found;
  const pid_t self = ::getpid();
  DIR* d = ::opendir("/proc");
  if (!d) return found;
  while (const dirent* e = ::readdir(d)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    ProcStat st;
    if (!read_stat(static_cast<pid_t>(pid), st) || st.ppid != self || st.state == 'Z' || st.state == 'X') continue;
    if (runs_archiver(static_cast<pid_t>(pid), zub_program)) found.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(d);
  return found;
}

int stop_archiver_children(const std::string& zub_program, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::set<pid_t> signalled;
  for (;;) {
    const auto live = archiver_children(zub_program);
    for (pid_t p : live)
      if (signalled.insert(p).second) ::kill(p, SIGTERM);
    if (live.empty() || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return static_cast<int>(signalled.size());
}

}  // namespace shell
