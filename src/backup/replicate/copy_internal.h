// The copy with the way it starts its copy threads replaced, for tests that
// make a thread fail to start.
#pragma once

#include <functional>
#include <thread>

#include "backup/replicate/copy.h"

namespace backup::repo::replicate {

// Starts one copy thread; may throw (std::system_error) like std::thread.
using StartThread = std::function<std::thread(std::function<void()>)>;

zub::Result<CopyReport> copy_with(storage::Storage& source, storage::Storage& target, bool mirror, bool dry_run,
                                  Checks& checks, const StartThread& start);

}  // namespace backup::repo::replicate
