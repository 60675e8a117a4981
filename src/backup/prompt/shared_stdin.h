// The one reader of the process's standard input, behind one lock. Internal.
#pragma once

#include <mutex>

#include "backup/prompt/line_reader.h"

namespace backup::prompt {

struct SharedStdin {
  std::mutex mutex;  // held for a whole stdin_lines read, or one prompt line
  LineReader reader{0};
};

SharedStdin& shared_stdin();

}  // namespace backup::prompt
