/*
 * Tests respond() against the built page directory. Every regular file must come back as 200 with
 * identical bytes, its embedded type and the policy. Malformed, foreign or traversal addresses
 * must give a 404 as text/plain that still carries the policy.
 */
#include "shell/scheme.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "embed/embedded.h"

namespace {

// A separate literal rather than the identity constant, so a change to the served policy fails
// this test.
constexpr const char* kCsp = "default-src 'self'; style-src 'self' 'unsafe-inline'";

std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

TEST(Scheme, ServesEveryBuiltFileWithItsTypeAndThePolicy) {
  std::size_t served = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(ZUB_UI_DIST)) {
    if (!e.is_regular_file()) continue;
    // A file sub/x.js under the directory becomes "/sub/x.js", the key form the embedded lookup
    // expects.
    const std::string path = "/" + std::filesystem::relative(e.path(), ZUB_UI_DIST).generic_string();
    const auto r = shell::respond("zub://localhost" + path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, slurp(e.path())) << path;
    EXPECT_EQ(r.type, embed::find(path)->type);
    EXPECT_EQ(r.content_security_policy, kCsp);
    ++served;
  }
  EXPECT_GE(served, 3u);  // the page, its script and its stylesheet
  // Pins the literal's length, so an edit to it is noticed as well.
  EXPECT_EQ(std::string(kCsp).size(), 52u);
  const auto q = shell::respond("zub://localhost/index.html?mock=empty#top");
  EXPECT_EQ(q.status, 200);
  EXPECT_EQ(q.type, "text/html");
}

TEST(Scheme, AnythingElseIsNotFoundUnderThePolicy) {
  // The path is matched literally, so ".." and "%69" are not resolved, and neither the bare origin
  // nor a trailing slash names a file.
  for (const char* uri : {"zub://localhost/", "zub://localhost/nothing.js", "zub://localhost/../index.html",
                          "zub://localhost//index.html", "zub://other/index.html", "zub://localhost:8/index.html",
                          "zub://localhost.evil/index.html", "http://localhost/index.html", "zub://localhost",
                          "zub://localhost/index.html/", "zub://localhost/%69ndex.html"}) {
    const auto r = shell::respond(uri);
    EXPECT_EQ(r.status, 404) << uri;
    EXPECT_EQ(r.type, "text/plain") << uri;
    EXPECT_EQ(r.content_security_policy, kCsp) << uri;
  }
}

}  // namespace
