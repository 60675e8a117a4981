#include "backup/repo/folder_order.h"

namespace backup::repo {

std::string_view parent_folder(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

std::string_view base_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool folder_order_less(std::string_view a, std::string_view b) {
  std::string_view fa = parent_folder(a), fb = parent_folder(b);
  // the empty folder is one empty component; so is every non-empty folder's
  // first piece before its first "/", which keeps the walk below uniform
  for (;;) {
    const auto ea = fa.find('/'), eb = fb.find('/');
    const std::string_view ca = fa.substr(0, ea), cb = fb.substr(0, eb);
    // string_view compares as unsigned bytes (char_traits<char>::compare is memcmp)
    if (const int c = ca.compare(cb); c != 0) return c < 0;
    const bool more_a = ea != std::string_view::npos, more_b = eb != std::string_view::npos;
    if (!more_a || !more_b) {
      if (more_a != more_b) return !more_a;
      break;
    }
    fa.remove_prefix(ea + 1);
    fb.remove_prefix(eb + 1);
  }
  return base_name(a).compare(base_name(b)) < 0;
}

}  // namespace backup::repo
