#include "backup/storage/lock.h"

#include <cstdio>

#include <fmt/format.h>

#include "archive/archive.h"
#include "backup/crypto/random.h"
#include "util/platform.h"
#include "util/text.h"

namespace backup::repo {

namespace {

using zub::ErrorKind;

constexpr std::size_t kTokenBytes = 16;

zub::Result<std::string> lock_text() {
  std::uint8_t token[kTokenBytes];
  ZUB_TRY_CRYPTO(crypto::fill_random(token));
  auto& os = zub::platform::current();
  const std::int64_t seconds = os.now().tv_sec;
  std::string text = fmt::format("pid {} since {}\ntoken ", os.pid(), pack::format_time(seconds < 0 ? 0 : seconds));
  for (const std::uint8_t b : token) text += fmt::format("{:02x}", b);
  text += '\n';
  return text;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The holder as the message shows it: the first line of the trimmed text.
std::string holder_line(const zub::Bytes& content) {
  std::string text = zub::utf8_lossy(zub::as_text(content));
  std::size_t begin = 0, end = text.size();
  while (begin < end && is_space(text[begin])) ++begin;
  while (end > begin && is_space(text[end - 1])) --end;
  text = text.substr(begin, end - begin);
  const auto newline = text.find('\n');
  if (newline == std::string::npos) return text;
  text.resize(newline);
  while (!text.empty() && is_space(text.back())) text.pop_back();
  return text;
}

bool holds(const zub::Result<zub::Bytes>& content, const std::string& text) {
  return content.ok() && zub::as_text(content.value()) == text;
}

void warn(const std::string& where, const zub::Error& e) {
  const std::string line = fmt::format("warning: could not remove {} in {}: {}\n", Lock::kName, where, e.display());
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Deletes the lock object while it still holds `text`.
void remove_if_ours(storage::Storage* storage, const std::string& text) noexcept {
  try {
    const auto content = storage->get(Lock::kName);
    if (!content.ok()) {
      // deleted by hand meanwhile: nothing of ours to remove
      if (content.error().kind() != ErrorKind::NotFound) warn(storage->describe(), content.error());
      return;
    }
    if (!holds(content, text)) return;  // another writer's lock now
    auto removed = storage->remove(Lock::kName);
    if (!removed.ok()) warn(storage->describe(), removed.error());
  } catch (...) {
    // a destructor must not throw; the lock object may stay and block the
    // next writer, which then names it
  }
}

}  // namespace

Lock::Lock(storage::Storage& storage, std::string text)
    : text_(std::move(text)),
      guard_(std::make_shared<std::mutex>()),
      release_([storage = &storage, text = text_, guard = guard_] {
        const std::lock_guard hold(*guard);
        remove_if_ours(storage, text);
      }) {}

zub::Result<Lock> Lock::take(storage::Storage& storage) {
  const std::string text = ZUB_TRY(lock_text());
  const zub::ByteView bytes = zub::as_bytes(text);
  // The release is registered before the object exists: a signal while the
  // create is under way (a local create syncs its folder) still removes it.
  // It deletes only an object holding this take's text, so a failed take
  // leaves another writer's lock alone.
  Lock lock(storage, text);
  std::unique_lock hold(*lock.guard_);  // unlocked before any release below
  auto created = storage.put_new(kName, bytes);
  if (!created.ok()) {
    if (created.error().kind() != ErrorKind::AlreadyExists) return std::move(created).take_error();
    const auto content = storage.get(kName);
    // a retried create whose first attempt landed: the object is this take's own
    if (!holds(content, text)) {
      return zub::Error(ErrorKind::WouldBlock,
                        fmt::format("another backup is writing to this repository ({}), or one was interrupted: "
                                    "if none is running, delete {} in {}",
                                    holder_line(content.ok() ? content.value() : zub::Bytes{}), kName,
                                    storage.describe()));
    }
  }
  // mutual exclusion rests on the storage refusing a create-only write over
  // an existing object: check that it does before trusting it
  auto probe = storage.put_new(kName, bytes);
  hold.unlock();
  if (probe.ok()) {
    lock.release();
    return zub::Error::unsupported(
        fmt::format("{} does not refuse a create-only write over an existing object, so two writers could not be kept "
                    "apart; nothing was written",
                    storage.describe()));
  }
  if (probe.error().kind() != ErrorKind::AlreadyExists) {
    lock.release();
    return std::move(probe).take_error();
  }
  return lock;
}

Lock::Lock(Lock&& other) noexcept
    : text_(std::move(other.text_)), guard_(std::move(other.guard_)), release_(std::move(other.release_)) {}

Lock::~Lock() { release(); }

void Lock::release() noexcept {
  release_.run_now();
}

}  // namespace backup::repo
