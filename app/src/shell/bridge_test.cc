/*
 * Writes the page bridge script to a temporary file and runs a Node check script against it under
 * a 30-second limit.
 */
#include "shell/bridge.h"

#include <gtest/gtest.h>

#include "util/process/child.h"
#include "util/process/testing.h"

namespace {

TEST(Bridge, ThePageSeesInvokeListenAndOpenOnly) {
  zub::process::testing::TempDir dir;
  const std::string script = dir / "bridge.js";
  zub::process::testing::write_text(script, std::string(shell::bridge_script()));
  const std::string here = std::string(ZUB_SOURCE_DIR_DEFAULT) + "/app/src/shell/bridge_test.js";
  auto out = zub::process::run({.program = ZUB_NODE, .args = {here, script}}, {.timeout = std::chrono::seconds(30)});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->exit_code, 0) << out->out << out->err;
  // Passing needs both a zero exit and the success phrase in standard output.
  EXPECT_NE(out->out.find("all checks hold"), std::string::npos);
}

}  // namespace
