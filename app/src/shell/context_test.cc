#include "shell/context.h"

#include <gtest/gtest.h>

#include "util/process/child.h"

namespace {

TEST(Context, TheDefaultIconIsThe32PixelPngAsRgba) {
  auto c = shell::generate_context_on_own_thread();
  ASSERT_TRUE(c.ok()) << c.error().message();
  ASSERT_EQ(c->icon_rgba.size(), 4096u);
  // ImageMagick reads the committed PNG independently
  auto out = zub::process::run(
      {.program = "convert", .args = {std::string(ZUB_SOURCE_DIR_DEFAULT) + "/app/icons/32x32.png", "-depth", "8", "rgba:-"}});
  ASSERT_TRUE(out.ok());
  ASSERT_EQ(out->exit_code, 0) << out->err;
  EXPECT_EQ(std::string(c->icon_rgba.begin(), c->icon_rgba.end()), out->out);
  // not a blank square: the artwork has transparent corners and opaque pixels
  EXPECT_EQ(c->icon_rgba[3], 0);
  EXPECT_EQ(c->icon_rgba[(16 * 32 + 16) * 4 + 3], 255);
}

}  // namespace
