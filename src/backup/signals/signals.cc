#include "backup/signals/signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <thread>

namespace backup::signals {

namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

struct Registry {
  std::mutex mutex;
  std::uint64_t next = 1;
  std::map<std::uint64_t, std::function<void()>> actions;  // run in order of registration
  bool started = false;
};

// Never destroyed: the waiting thread may still use it while statics are torn
// down at exit.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

sigset_t the_set() {
  sigset_t set;
  ::sigemptyset(&set);
  for (const int sig : kSignals) ::sigaddset(&set, sig);
  return set;
}

[[noreturn]] void wait_and_end() {
  const sigset_t set = the_set();
  int sig = 0;
  // sigwait fails only on an invalid set; retry a bounded number of times
  for (int tries = 0; tries < 1000; ++tries) {
    if (::sigwait(&set, &sig) == 0) break;
    sig = SIGTERM;
  }
  Registry& r = registry();
  // held until the process ends: no cleanup can start or finish elsewhere now
  r.mutex.lock();
  for (auto& [id, action] : r.actions) {
    try {
      action();
    } catch (...) {
      // the process ends by the signal regardless
    }
  }
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  sigset_t one;
  ::sigemptyset(&one);
  ::sigaddset(&one, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(sig);
  // not reached with a default action that ends the process
  ::_exit(128 + sig);
}

}  // namespace

void start() {
  Registry& r = registry();
  const std::lock_guard guard(r.mutex);
  if (r.started) return;
  const sigset_t set = the_set();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread(wait_and_end).detach();
  r.started = true;
}

bool started() {
  Registry& r = registry();
  const std::lock_guard guard(r.mutex);
  return r.started;
}

Cleanup::Cleanup(std::function<void()> action) {
  Registry& r = registry();
  const std::lock_guard guard(r.mutex);
  id_ = r.next++;
  r.actions.emplace(id_, std::move(action));
}

Cleanup& Cleanup::operator=(Cleanup&& other) noexcept {
  if (this != &other) {
    drop();
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

Cleanup::~Cleanup() { drop(); }

void Cleanup::drop() noexcept {
  if (id_ == 0) return;
  Registry& r = registry();
  const std::lock_guard guard(r.mutex);
  r.actions.erase(id_);
  id_ = 0;
}

void Cleanup::run_now() noexcept {
  if (id_ == 0) return;
  Registry& r = registry();
  const std::lock_guard guard(r.mutex);
  auto it = r.actions.find(id_);
  id_ = 0;
  if (it == r.actions.end()) return;
  auto action = std::move(it->second);
  r.actions.erase(it);
  try {
    action();
  } catch (...) {
    // cleanups report their own failures
  }
}

}  // namespace backup::signals
