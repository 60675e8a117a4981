/*
 * Turns SIGTERM, SIGINT or SIGHUP into an orderly exit. The handler writes the signal number as
 * one byte into a pipe. A detached watcher thread reading that pipe then sets the stop flag, waits
 * for child runs to end, removes the live folders and re-raises the signal. The folder set and the
 * child count are shared with the watcher under one mutex.
 */
#include "vault/cleanup.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "vault/tree.h"

namespace zub::vault::cleanup {
namespace {

struct State {
  std::mutex mu;
  std::condition_variable children_done;
  std::set<std::string> live;
  int children = 0;
  std::atomic<bool> stopping{false};
};

State& state() {
  static State* s = new State;  // never destroyed: the watcher may outlive main
  return *s;
}

int g_pipe[2] = {-1, -1};

void on_signal(int sig) {
  const int saved = errno;
  // errno is saved and restored because the write may change it under the code the signal
  // interrupted.
  const unsigned char b = static_cast<unsigned char>(sig);
  [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &b, 1);
  errno = saved;
}

void watch() {
  unsigned char sig = 0;
  // Blocks until a signal byte arrives; a failed read other than an interrupted one ends the
  // watcher without any cleanup.
  while (::read(g_pipe[0], &sig, 1) != 1) {
    if (errno != EINTR) return;
  }
  State& s = state();
  s.stopping.store(true);
  {
    // each run ends its child within its grace period once cancelled
    std::unique_lock lock(s.mu);
    s.children_done.wait_for(lock, std::chrono::seconds(30), [&] { return s.children == 0; });
  }
  // another thread may still be writing into a workspace: a few rounds
  for (int round = 0; round < 5; ++round) {
    // Each round copies the set under the lock and removes folders outside it, so remove_tree
    // never holds the mutex that add_live and forget_live need.
    std::set<std::string> left;
    {
      std::lock_guard lock(s.mu);
      left = s.live;
    }
    bool all_gone = true;
    for (const auto& path : left) all_gone = remove_tree(path).ok() && all_gone;
    if (all_gone) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
  ::_exit(128 + sig);
}

}  // namespace

void install() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Without the pipe nothing is installed, and the three signals keep their default action.
    if (::pipe2(g_pipe, O_CLOEXEC) != 0) return;
    std::thread(watch).detach();
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);
  });
}

void add_live(const std::string& path) {
  std::lock_guard lock(state().mu);
  state().live.insert(path);
}

void forget_live(const std::string& path) {
  std::lock_guard lock(state().mu);
  state().live.erase(path);
}

const std::atomic<bool>& stopping() { return state().stopping; }

void await_exit() { std::this_thread::sleep_for(std::chrono::seconds(60)); }

void child_started() {
  std::lock_guard lock(state().mu);
  ++state().children;
}

void child_ended() {
  State& s = state();
  std::lock_guard lock(s.mu);
  --s.children;
  s.children_done.notify_all();
}

}  // namespace zub::vault::cleanup
