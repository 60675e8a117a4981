// The writer lock of a repository: the object `locks/writer`, created only
// when absent, so that one process at a time changes a repository.
//
// Its text is "pid {} since {}\n" (process id, `pack::format_time` of the time
// taken) followed by "token {}\n", 32 lower-case hex digits from the random
// source that make every take's text unique. A lock left by a process that
// died never expires: the would-block message names the object to delete.
//
// A Lock refers to the storage it was taken on and must not outlive it.
// Destroying it releases the lock on every path and never throws. Release
// deletes `locks/writer` only while it still holds exactly this take's text,
// so a writer whose stale lock a user deleted by hand never removes the lock
// of the writer that came next. SIGTERM, SIGINT and SIGHUP release it too
// once `signals::start` ran (see backup/signals/signals.h).
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "backup/signals/signals.h"
#include "backup/storage/storage.h"
#include "util/error.h"

namespace backup::repo {

class Lock {
 public:
  // The lock object's name.
  static constexpr const char* kName = "locks/writer";

  // Takes the lock. Errors: kind WouldBlock with "another backup is writing to
  // this repository ({first line of the holder's text}), or one was
  // interrupted: if none is running, delete locks/writer in {describe}";
  // kind Unsupported when the storage does not refuse a second create-only
  // write (then nothing was left behind); any other failure of the storage
  // unchanged; kind Other when the random source fails.
  static zub::Result<Lock> take(storage::Storage& storage);

  Lock(Lock&& other) noexcept;
  Lock& operator=(Lock&&) = delete;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  ~Lock();

  // Releases now (the destructor then does nothing). A lock that cannot be
  // read back or removed gives the line "warning: could not remove
  // locks/writer in {}: {}" on standard error; one that was deleted or
  // replaced meanwhile is left alone silently.
  void release() noexcept;

  // The text this take wrote.
  const std::string& text() const { return text_; }

 private:
  Lock(storage::Storage& storage, std::string text);

  std::string text_;
  // Held by take() while it creates and probes the object, and by the
  // release: a signal's release then never races the probe's create, which
  // would put the object back after it was removed.
  std::shared_ptr<std::mutex> guard_;
  signals::Cleanup release_;  // run once: by release() or by a signal
};

}  // namespace backup::repo
