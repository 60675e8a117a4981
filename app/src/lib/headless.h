// The program's entry without a window: the first "--run-plan" and the word
// after it run that plan headless (exit 0, 1 or 2); "--run-plan" as the last
// word is a usage error (2). Any other start reports that the window is not
// part of this build and exits 1.
#pragma once

#include <string>
#include <vector>

namespace lib {

int app_main(const std::vector<std::string>& args);

}  // namespace lib
