/*
 * Wraps a started helper's three pipes. start takes the pipes from the Child and at once starts a
 * thread that reads standard error into a bounded tail. Standard output is read line by line
 * through a fixed buffer in State; standard input is written directly. State lives on the heap, so
 * the drain thread's raw pointer stays valid while the HelperProcess moves. ~State closes input
 * and output, ends an unreaped child, joins the drain, then closes standard error.
 */
#include "vaultbridge/helper_process.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "util/platform.h"

namespace vaultbridge {

namespace {

constexpr std::size_t kReadBufferBytes = 8 * 1024;

void close_fd(int& fd) {
  // Close errors are ignored. The descriptor is set to -1, so repeated calls do nothing.
  if (fd >= 0) (void)zub::platform::current().close(fd);
  fd = -1;
}

}  // namespace

struct HelperProcess::State {
  explicit State(zub::process::Child c) : child(std::move(c)) {}

  zub::process::Child child;
  bool reaped = false;
  int in = -1, out = -1, err = -1;

  // standard output behind an 8 KiB buffer
  char buf[kReadBufferBytes];
  // buf[buf_pos, buf_len) is the unread part; when the two are equal the buffer is empty.
  std::size_t buf_pos = 0, buf_len = 0;

  // standard error's tail, filled by the drain thread
  std::mutex tail_mu;
  std::string tail;
  std::thread drain;

  void drain_errors() {
    char chunk[16 * 1024];
    for (;;) {
      auto n = zub::platform::current().read(err, std::span(reinterpret_cast<std::uint8_t*>(chunk), sizeof chunk));
      if (!n.ok()) {
        // EINTR is retried. Any other read error ends the drain quietly and keeps what was already
        // read.
        if (n.error().os_code() == EINTR) continue;
        return;
      }
      if (*n == 0) return;
      std::lock_guard lock(tail_mu);
      // The lock covers the append and the trim. For example, a 120 KiB tail plus a 16 KiB chunk
      // makes 136 KiB, which is over 128 KiB, so the first 72 KiB go and 64 KiB stay.
      tail.append(chunk, *n);
      // trimmed in steps, so a flood costs no more than a copy per 64 KiB
      if (tail.size() > 2 * kErrorTailBytes) tail.erase(0, tail.size() - kErrorTailBytes);
    }
  }

  ~State() {
    close_fd(in);
    close_fd(out);
    // the Child ends and reaps a helper that still runs; the drain then ends
    if (!reaped) child.terminate(std::chrono::milliseconds(2000));
    // The drain returns only at end of stream, which comes once the helper is gone, so the join
    // follows the terminate.
    if (drain.joinable()) drain.join();
    // Standard error is closed only after the join, so the thread never reads a closed or reused
    // descriptor.
    close_fd(err);
  }
};

HelperProcess::HelperProcess(std::unique_ptr<State> s) : s_(std::move(s)) {}
HelperProcess::HelperProcess(HelperProcess&&) noexcept = default;
HelperProcess& HelperProcess::operator=(HelperProcess&&) noexcept = default;
HelperProcess::~HelperProcess() = default;

zub::Result<HelperProcess> HelperProcess::start(const zub::process::Command& command) {
  zub::process::Child child = ZUB_TRY(zub::process::start(command));
  auto s = std::make_unique<State>(std::move(child));
  // From here on State owns the released descriptors and closes them.
  const auto pipes = s->child.release_pipes();
  s->in = pipes.in;
  s->out = pipes.out;
  s->err = pipes.err;
  // The pointer stays valid because State does not move when the unique_ptr is moved into the
  // HelperProcess.
  State* raw = s.get();
  s->drain = std::thread([raw] { raw->drain_errors(); });
  return HelperProcess(std::move(s));
}

pid_t HelperProcess::pid() const { return s_->child.pid(); }

bool HelperProcess::running() const { return !s_->reaped; }

zub::Result<void> HelperProcess::write_input(std::string_view bytes) {
  // After close_input the descriptor is -1, and the call fails with EPIPE, as it would for a
  // helper that has gone.
  if (s_->in < 0) return zub::Error::from_errno(EPIPE);
  return zub::process::write_all(s_->in, bytes);
}

void HelperProcess::close_input() { close_fd(s_->in); }

zub::Result<HelperProcess::Line> HelperProcess::read_output_line() {
  Line line;
  for (;;) {
    // A refill happens only when the buffer is empty; bytes left after a line feed serve the next
    // call.
    if (s_->buf_pos == s_->buf_len) {
      if (s_->out < 0) {
        // at_end is set only if nothing was gathered, so a last line without a line feed comes
        // back as text first.
        line.at_end = line.text.empty();
        return line;
      }
      auto n = zub::platform::current().read(s_->out, std::span(reinterpret_cast<std::uint8_t*>(s_->buf), sizeof s_->buf));
      if (!n.ok()) {
        if (n.error().os_code() == EINTR) continue;
        return std::move(n).take_error();
      }
      // At end of stream the buffer stays empty, so each later call reads again, gets 0 and
      // answers at_end.
      if (*n == 0) {
        line.at_end = line.text.empty();
        return line;
      }
      s_->buf_pos = 0;
      s_->buf_len = *n;
    }
    const char* start = s_->buf + s_->buf_pos;
    const std::size_t avail = s_->buf_len - s_->buf_pos;
    const void* nl = std::memchr(start, '\n', avail);
    // take includes the line feed. With "ab\ncd" in the buffer at position 0, take is 3, the line
    // is "ab\n" and the position becomes 3; "cd" is kept and the next read continues it.
    const std::size_t take = nl ? static_cast<const char*>(nl) - start + 1 : avail;
    // a helper's line is small; one that never ends is cut off rather than held
    if (line.text.size() + take > kMaxLineBytes) return zub::Error::invalid_data("the vault helper returned something unexpected");
    line.text.append(start, take);
    s_->buf_pos += take;
    if (nl) return line;
  }
}

void HelperProcess::wait() {
  // A helper that is already reaped is not waited for again.
  if (s_->reaped) return;
  (void)s_->child.wait();
  s_->reaped = true;
}

std::string HelperProcess::error_tail() {
  // The join blocks until standard error ends, which is why error_tail is meant to follow wait().
  if (s_->drain.joinable()) s_->drain.join();
  std::lock_guard lock(s_->tail_mu);
  std::string_view t = s_->tail;
  // The stored tail may hold up to 128 KiB; only its last 64 KiB are returned.
  if (t.size() > kErrorTailBytes) t.remove_prefix(t.size() - kErrorTailBytes);
  // the cut may have split a UTF-8 sequence: start at a lead byte
  while (!t.empty() && (static_cast<unsigned char>(t.front()) & 0xC0) == 0x80) t.remove_prefix(1);
  return std::string(t);
}

}  // namespace vaultbridge
