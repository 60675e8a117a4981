/*
 * Implements the gate with a mutex and one condition variable. release and abort notify after
 * unlocking, and every woken waiter checks the abort flag before it checks the count.
 */
#include "options/window.h"

namespace pack {

bool Window::acquire() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (aborted_) return false;
    if (in_use_ < limit_) {
      ++in_use_;
      return true;
    }
    // The wait sits inside the loop, so a spurious wakeup only leads to checking both conditions
    // again.
    changed_.wait(lock);
  }
}

void Window::release() {
  {
    const std::lock_guard lock(mutex_);
    if (in_use_ > 0) --in_use_;
  }
  changed_.notify_all();
}

void Window::abort() {
  {
    const std::lock_guard lock(mutex_);
    aborted_ = true;
  }
  changed_.notify_all();
}

std::size_t Window::in_use() const {
  const std::lock_guard lock(mutex_);
  return in_use_;
}

}  // namespace pack
