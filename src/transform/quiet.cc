/*
 * Makes a thread marked QUIET abort without any report, while every other thread still reaches the
 * terminate handler kept at install time.
 */
#include "transform/quiet.h"

#include <cstdlib>
#include <exception>

namespace transform {

namespace {

std::terminate_handler g_kept = nullptr;

[[noreturn]] void filtered_terminate() {
  if (QUIET) std::abort();
  if (g_kept) g_kept();
  std::abort();
}

}  // namespace

void install_panic_filter() {
  g_kept = std::get_terminate();
  std::set_terminate(filtered_terminate);
}

}  // namespace transform
