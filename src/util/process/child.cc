/*
 * Starts external programs with posix_spawn, with their stdin, stdout and stderr on pipes, and
 * drives them to completion. start builds the pipes, the environment and the spawn attributes, and
 * returns a Child that owns the pid and the parent's ends of the pipes. communicate writes the
 * input and collects the output with poll until every pipe is closed, then reaps the child,
 * applying an optional timeout, a cancel flag and an output cap. terminate escalates from SIGTERM
 * to SIGKILL after a grace period, and every failure path and the destructor use it, so each
 * return from communicate leaves the child reaped.
 */
#include "util/process/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "util/platform.h"

extern char** environ;

namespace zub::process {

namespace {

using std::chrono::milliseconds;

std::int64_t now_ms() {
  const struct timespec t = platform::current().monotonic();
  // Monotonic time in milliseconds: tv_sec 5 with tv_nsec 250000000 gives 5250.
  return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

void close_fd(int& fd) {
  if (fd >= 0) (void)platform::current().close(fd);
  fd = -1;
}

bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

// The parent's environment with the command's changes applied.
std::vector<std::string> child_environment(const Command& c) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  for (const auto& [name, value] : c.env) {
    const std::string prefix = name + "=";
    // Any existing "NAME=" entries are removed first. A set value is then appended, and an unset
    // one leaves the variable removed. For example, PATH=/bin with an override of /x ends as
    // PATH=/x at the end of the list.
    std::erase_if(env, [&](const std::string& s) { return s.compare(0, prefix.size(), prefix) == 0; });
    if (value) env.push_back(prefix + *value);
  }
  return env;
}

pid_t wait_retry(pid_t pid, int* status, int flags) {
  for (;;) {
    const pid_t r = ::waitpid(pid, status, flags);
    if (r != -1 || errno != EINTR) return r;
  }
}

// write(2) with SIGPIPE held off this thread: a closed pipe gives EPIPE.
ssize_t write_no_sigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_set, old_set, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigpending(&pending);
  // A SIGPIPE that was already pending before this call is left alone. Only one raised by this
  // write is consumed below.
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  ssize_t n;
  do {
    n = ::write(fd, data, size);
  } while (n < 0 && errno == EINTR);
  const int saved = errno;
  if (n < 0 && saved == EPIPE && !was_pending) {
    // take the SIGPIPE this write raised, so it never reaches the thread
    const struct timespec zero{0, 0};
    // A zero timeout takes the pending SIGPIPE without waiting, so that restoring the old mask
    // cannot deliver it.
    while (sigtimedwait(&pipe_set, nullptr, &zero) == -1 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  errno = saved;
  return n;
}

}  // namespace

Child::Child(Child&& o) noexcept : pid_(o.pid_), in_(o.in_), out_(o.out_), err_(o.err_) {
  o.pid_ = -1;
  o.in_ = o.out_ = o.err_ = -1;
}

Child::~Child() {
  // The destructor gives a running child two seconds after SIGTERM before it sends SIGKILL.
  if (pid_ > 0) terminate(milliseconds(2000));
  close_pipes();
}

void Child::close_pipes() {
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
}

int Child::terminate(milliseconds grace) {
  int status = 0;
  if (pid_ <= 0) return status;
  // closed pipes first: a child blocked on them sees the end or EPIPE
  close_pipes();
  // A child that has already exited is only reaped and gets no signal.
  if (wait_retry(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return status;
  }
  ::kill(pid_, SIGTERM);
  const std::int64_t deadline = now_ms() + grace.count();
  for (;;) {
    const pid_t r = wait_retry(pid_, &status, WNOHANG);
    // -1 means there is no such child left to wait for, so nothing more needs reaping.
    if (r == pid_ || r == -1) {
      pid_ = -1;
      return status;
    }
    if (now_ms() >= deadline) break;
    std::this_thread::sleep_for(milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  // After SIGKILL the blocking wait reaps the child. The raw wait status is returned, or 0 if
  // there was no child.
  wait_retry(pid_, &status, 0);
  pid_ = -1;
  return status;
}

Child::Pipes Child::release_pipes() {
  Pipes p{in_, out_, err_};
  in_ = out_ = err_ = -1;
  return p;
}

Result<int> Child::wait() {
  if (pid_ <= 0) return Error::invalid_input("the child has been reaped already");
  int status = 0;
  // pid_ is cleared even on failure, so the destructor does not try to signal a pid that is no
  // longer this child's.
  if (wait_retry(pid_, &status, 0) != pid_) {
    const Error e = Error::from_errno(errno);
    pid_ = -1;
    return e;
  }
  pid_ = -1;
  return status;
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t w = write_no_sigpipe(fd, bytes.data(), bytes.size());
    if (w < 0) return Error::from_errno(errno);
    bytes.remove_prefix(static_cast<std::size_t>(w));
  }
  return ok();
}

Result<Output> Child::communicate(const Options& options) {
  Output result;
  std::size_t written = 0;
  // With no input, stdin is closed at once so the child sees end of input. Otherwise it is made
  // non-blocking so a full pipe yields EAGAIN and never stalls the loop.
  if (options.input.empty()) close_fd(in_);
  if (in_ >= 0) ::fcntl(in_, F_SETFL, ::fcntl(in_, F_GETFL) | O_NONBLOCK);
  const std::int64_t deadline = options.timeout ? now_ms() + options.timeout->count() : 0;

  // Every failure from here on ends and reaps the child before it returns.
  auto fail = [&](Error e) -> Result<Output> {
    terminate(options.grace);
    return e;
  };

  while (out_ >= 0 || err_ >= 0 || in_ >= 0) {
    struct pollfd fds[3];
    // Maps each poll slot back to its member descriptor, so close_fd clears the right field.
    int* owners[3];
    nfds_t n = 0;
    if (in_ >= 0) { fds[n] = {in_, POLLOUT, 0}; owners[n++] = &in_; }
    if (out_ >= 0) { fds[n] = {out_, POLLIN, 0}; owners[n++] = &out_; }
    if (err_ >= 0) { fds[n] = {err_, POLLIN, 0}; owners[n++] = &err_; }
    int wait_ms = -1;
    if (options.timeout) wait_ms = static_cast<int>(std::max<std::int64_t>(0, deadline - now_ms()));
    // With a cancel flag, poll waits at most 50 ms so the flag is checked regularly. A 30-second
    // timeout still wakes every 50 ms.
    if (options.cancel && (wait_ms < 0 || wait_ms > 50)) wait_ms = 50;
    const int ready = ::poll(fds, n, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno));
    }
    const bool cancelled = options.cancel && options.cancel->load();
    if (cancelled || (options.timeout && now_ms() >= deadline)) {
      const int status = terminate(options.grace);
      result.timed_out = true;
      // timed_out is set for cancellation too. The output gathered so far is returned with the
      // status.
      result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
      return result;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      int& fd = *owners[i];
      if (&fd == &in_) {
        const ssize_t w = write_no_sigpipe(in_, options.input.data() + written, options.input.size() - written);
        if (w < 0) {
          if (errno == EAGAIN) continue;
          return fail(Error::from_errno(errno));
        }
        written += static_cast<std::size_t>(w);
        if (written == options.input.size()) close_fd(in_);
        continue;
      }
      std::string& sink = &fd == &out_ ? result.out : result.err;
      char buf[65536];
      const ssize_t r = ::read(fd, buf, sizeof buf);
      if (r < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return fail(Error::from_errno(errno));
      }
      if (r == 0) {
        close_fd(fd);
        continue;
      }
      // The cap applies to each stream on its own. With a cap of 1000, 900 bytes already held and
      // a 200-byte read, the call fails and the chunk is not appended.
      if (sink.size() + static_cast<std::size_t>(r) > options.max_output_bytes) {
        return fail(Error::invalid_data("the program wrote more output than is allowed"));
      }
      sink.append(buf, static_cast<std::size_t>(r));
    }
  }

  int status = 0;
  for (;;) {
    // With a timeout or cancel flag the wait polls every 10 ms so those still apply after the
    // pipes close. Without them it blocks.
    const pid_t r = wait_retry(pid_, &status, options.timeout || options.cancel ? WNOHANG : 0);
    if (r == pid_) break;
    if (r == -1) {
      const Error e = Error::from_errno(errno);
      pid_ = -1;  // nothing left to reap
      return e;
    }
    const bool cancelled = options.cancel && options.cancel->load();
    if (cancelled || (options.timeout && now_ms() >= deadline)) {
      status = terminate(options.grace);
      result.timed_out = true;
      break;
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
  pid_ = -1;
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return result;
}

Result<Child> start(const Command& command) {
  if (has_nul(command.program) || has_nul(command.cwd)) return platform::nul_in_path();
  for (const auto& a : command.args) {
    if (has_nul(a)) return Error::invalid_input("an argument contained an unexpected NUL byte");
  }
  int in[2], out[2], err[2];
  // The pipes are close-on-exec, so the child keeps only the ends that dup2 places on 0, 1 and 2,
  // because dup2 clears that flag on the new descriptor.
  if (::pipe2(in, O_CLOEXEC) != 0) return Error::from_errno(errno);
  if (::pipe2(out, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(in[0]), ::close(in[1]);
    return Error::from_errno(e);
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(in[0]), ::close(in[1]), ::close(out[0]), ::close(out[1]);
    return Error::from_errno(e);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  if (!command.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, command.cwd.c_str());

  // the child starts with no blocked signals and SIGPIPE at its default, whatever
  // this thread holds
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_storage = child_environment(command);
  std::vector<char*> envp;
  for (auto& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  // A name with no slash is searched in PATH by posix_spawnp. Anything else is used as a path.
  const bool search = command.program.find('/') == std::string::npos;
  const int rc = search ? ::posix_spawnp(&pid, command.program.c_str(), &actions, &attr, argv.data(), envp.data())
                        : ::posix_spawn(&pid, command.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // posix_spawn returns the error number itself rather than setting errno. The child's pipe ends
  // have already been closed so the parent can see end of file on the read ends.
  if (rc != 0) {
    ::close(in[1]), ::close(out[0]), ::close(err[0]);
    return Error::from_errno(rc);
  }
  Child c;
  c.pid_ = pid;
  c.in_ = in[1];
  c.out_ = out[0];
  c.err_ = err[0];
  return c;
}

Result<Output> run(const Command& command, const Options& options) {
  Child c = ZUB_TRY(start(command));
  return c.communicate(options);
}

}  // namespace zub::process
