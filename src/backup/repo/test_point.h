// Named points where a test may stop or pause a running zub, so that kill and
// race tests hit one step exactly instead of guessing with timers.
//
//   ZUB_TEST_KILL_AT=<point>        the process kills itself (SIGKILL) there
//   ZUB_TEST_PAUSE_AT=<point>:<path> it creates <path>.reached and waits until
//                                   <path>.go exists (at most 60 seconds)
// Without these variables a point does nothing.
#pragma once

#include <string_view>

namespace backup::repo {

void test_point(std::string_view point);

}  // namespace backup::repo
