/*
 * Table-driven tests for the two navigation predicates: lookalike hosts, ports, user info, scheme
 * case and other schemes for the own origin, and near-miss addresses for the fixed outside pages.
 */
#include "shell/navigation.h"

#include <gtest/gtest.h>

namespace {

TEST(Navigation, OnlyTheOwnOriginLoads) {
  const struct {
    const char* uri;
    bool own;
  } cases[] = {
      {"zub://localhost/index.html", true},   {"zub://localhost/index.html?view=ai", true},
      {"zub://localhost/", true},             {"zub://localhost", false},
      {"zub://localhost.evil/", false},       {"zub://localhost:80/", false},
      {"zub://user@localhost/", false},       {"ZUB://localhost/", false},
      {"http://127.0.0.1/", false},           {"https://claude.ai/settings/connectors", false},
      {"about:blank", false},                 {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},         {"data:text/html,hi", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::is_own_page(c.uri), c.own) << c.uri;
}

TEST(Navigation, OnlyTheTwoFixedPagesOpenOutside) {
  EXPECT_TRUE(shell::is_fixed_outside_page("https://claude.ai/settings/connectors"));
  EXPECT_TRUE(shell::is_fixed_outside_page("https://chatgpt.com/"));
  // Outside pages must match byte for byte, so a missing trailing slash, a query, plain http or a
  // dot-dot path each fail.
  for (const char* uri : {"https://chatgpt.com", "https://chatgpt.com/?q=x", "http://chatgpt.com/",
                          "https://claude.ai/settings/connectors/../../evil", "https://claude.ai/",
                          "https://evil.example/", "zub://localhost/index.html", "file:///bin/sh", "--help", ""})
    EXPECT_FALSE(shell::is_fixed_outside_page(uri)) << uri;
}

}  // namespace
