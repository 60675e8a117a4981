/*
 * Renders each reason as a user message, inserting the stored detail (the typed source path or the
 * given explanation) and, for Refused, the numeric code.
 */
#include "backup/vss/unavailable.h"

#include <fmt/format.h>

namespace backup::vss {

std::string Unavailable::text() const {
  switch (reason_) {
    case Reason::NotWindows:
      return "shadow copies exist only on Windows";
    case Reason::NotLocal:
      return fmt::format("{} is not on a local drive letter, and only local volumes can be shadow copied", detail_);
    case Reason::NeedsAdmin:
      return "creating a shadow copy needs Administrator rights; run zub from an elevated prompt (right-click, Run "
             "as administrator)";
    case Reason::RequestFailed:
      return fmt::format("could not ask Windows for a shadow copy: {}", detail_);
    case Reason::Refused:
      return fmt::format("Windows refused the shadow copy (code {}: {})", code_, detail_);
  }
  // Reached only if reason_ holds a value outside the enum, giving an empty text.
  return {};
}

}  // namespace backup::vss
