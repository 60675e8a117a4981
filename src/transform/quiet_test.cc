#include "transform/quiet.h"

#include <thread>

#include <gtest/gtest.h>

namespace transform {
namespace {

TEST(Quiet, IsPerThreadAndRestored) {
  EXPECT_FALSE(QUIET);
  {
    QuietScope outer;
    EXPECT_TRUE(QUIET);
    bool other = true;
    std::thread([&] { other = QUIET; }).join();
    EXPECT_FALSE(other);
    { QuietScope inner; }
    EXPECT_TRUE(QUIET);
  }
  EXPECT_FALSE(QUIET);
}

// A fault that escapes on a quiet thread ends the process without a report; on
// any other thread the kept hook (the runtime's verbose report) still speaks.
TEST(QuietDeathTest, FilterSilencesOnlyQuietThreads) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        install_panic_filter();
        QUIET = true;
        std::thread([] { QuietScope q; throw 1; }).join();
      },
      "^$");
  EXPECT_DEATH(
      {
        install_panic_filter();
        std::thread([] { throw 1; }).join();
      },
      "terminate called");
}

}  // namespace
}  // namespace transform
