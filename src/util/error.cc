/*
 * Builds an Error from an errno and renders an Error with its chain of context. from_errno picks
 * the kind through a switch and takes the message text from strerror_r. display walks the contexts
 * from last added to first, so the outermost context comes first.
 */
#include "util/error.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace zub {

namespace {

ErrorKind kind_of_errno(int err) {
  switch (err) {
    case ENOENT: return ErrorKind::NotFound;
    case EEXIST: return ErrorKind::AlreadyExists;
    case EACCES:
    case EPERM: return ErrorKind::PermissionDenied;
    case ENOSPC:
    case EDQUOT: return ErrorKind::StorageFull;
    // An errno with no case here becomes Os; os_code still keeps the number for callers that need
    // it.
    case EWOULDBLOCK: return ErrorKind::WouldBlock;
    default: return ErrorKind::Os;
  }
}

}  // namespace

Error Error::from_errno(int err) {
  char buf[256];
  // GNU strerror_r returns the text, possibly a static one instead of buf
  const char* text = strerror_r(err, buf, sizeof buf);
  Error e(kind_of_errno(err), fmt::format("{} (os error {})", text, err));
  e.os_code_ = err;
  return e;
}

std::string Error::display() const {
  std::string out;
  for (auto it = contexts_.rbegin(); it != contexts_.rend(); ++it) {
    out += *it;
    out += ": ";
  }
  out += message_;
  return out;
}

}  // namespace zub
