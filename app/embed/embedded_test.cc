/*
 * Checks the compiled-in table against the UI build folder ZUB_UI_DIST: the same paths,
 * byte-identical decoding, content types by extension, exact lookup and rejection of damaged
 * streams.
 */
#include "embed/embedded.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

TEST(Embedded, EveryFileOfTheBuildDecodesToItsBytes) {
  std::set<std::string> on_disk;
  for (const auto& e : fs::recursive_directory_iterator(ZUB_UI_DIST))
    if (e.is_regular_file()) on_disk.insert("/" + fs::relative(e.path(), ZUB_UI_DIST).generic_string());
  std::set<std::string> embedded;
  for (const auto& f : embed::files()) embedded.insert(std::string(f.path));
  EXPECT_EQ(embedded, on_disk);
  ASSERT_TRUE(embedded.count("/index.html"));
  for (const auto& f : embed::files()) {
    auto data = embed::decode(f);
    ASSERT_TRUE(data.ok()) << f.path;
    EXPECT_EQ(*data, slurp(std::string(ZUB_UI_DIST) + std::string(f.path))) << f.path;
    // Pointer identity: find must return this very table entry, not an equal copy.
    EXPECT_EQ(embed::find(f.path), &f);
  }
}

TEST(Embedded, TypesFollowTheExtension) {
  bool js = false, css = false;
  for (const auto& f : embed::files()) {
    if (f.path.ends_with(".js")) {
      js = true;
      EXPECT_EQ(f.type, "text/javascript");
    }
    if (f.path.ends_with(".css")) {
      css = true;
      EXPECT_EQ(f.type, "text/css");
    }
  }
  EXPECT_TRUE(js && css);
  EXPECT_EQ(embed::find("/index.html")->type, "text/html");
}

TEST(Embedded, UnknownPathsAreNotFound) {
  // Near misses of a real path: empty, a bare slash, no leading slash, a shorter or longer path,
  // and a dot-dot form.
  for (const char* p : {"", "/", "index.html", "/index.htm", "/index.html/", "/assets", "/../index.html"})
    EXPECT_EQ(embed::find(p), nullptr) << p;
}

TEST(Embedded, ADamagedOrWrongSizedStreamFails) {
  const embed::EmbeddedFile& real = *embed::find("/index.html");
  std::vector<std::uint8_t> bytes(real.compressed.begin(), real.compressed.end());
  embed::EmbeddedFile f = real;
  // The real stream with a claimed size one byte short, then one byte long, must fail the
  // exact-size check.
  f.size = real.size - 1;
  EXPECT_FALSE(embed::decode(f).ok());
  f.size = real.size + 1;
  EXPECT_FALSE(embed::decode(f).ok());
  // Halving the compressed bytes truncates the stream, which must not decode.
  bytes.resize(bytes.size() / 2);
  f = real;
  f.compressed = bytes;
  EXPECT_FALSE(embed::decode(f).ok());
}

}  // namespace
