// The shadow-copy entry without shadow copies: which paths are drive-letter
// paths, and the reasons' texts.
#include "backup/vss/shadow.h"

#include <gtest/gtest.h>

#include "backup/vss/shadow_internal.h"

namespace backup::vss {
namespace {

using Reason = Unavailable::Reason;

// One source path with the failure reason and the exact text create must give for it.
struct CreateCase {
  std::string source;
  Reason reason;
  std::string text;
};

// Bare "c:" and drive-relative "z:relative" count as drive-letter paths (NotWindows). UNC forms, a
// digit before the colon, a lone prefix, "C" and the empty string are NotLocal, echoing the source
// with a bad byte shown as U+FFFD.
TEST(ShadowCreate, FailsByThePathRules) {
  const CreateCase cases[] = {
      {"/home/me/docs", Reason::NotLocal,
       "/home/me/docs is not on a local drive letter, and only local volumes can be shadow copied"},
      {"/Users/me/Documents", Reason::NotLocal,
       "/Users/me/Documents is not on a local drive letter, and only local volumes can be shadow copied"},
      {"C:/data", Reason::NotWindows, "shadow copies exist only on Windows"},
      {"\\\\?\\C:\\x", Reason::NotWindows, "shadow copies exist only on Windows"},
      {"c:", Reason::NotWindows, "shadow copies exist only on Windows"},
      {"z:relative", Reason::NotWindows, "shadow copies exist only on Windows"},
      {"\\\\?\\UNC\\server\\share\\x", Reason::NotLocal,
       "\\\\?\\UNC\\server\\share\\x is not on a local drive letter, and only local volumes can be shadow copied"},
      {"UNC\\server\\x", Reason::NotLocal,
       "UNC\\server\\x is not on a local drive letter, and only local volumes can be shadow copied"},
      {"\\\\server\\share", Reason::NotLocal,
       "\\\\server\\share is not on a local drive letter, and only local volumes can be shadow copied"},
      {"1:\\x", Reason::NotLocal, "1:\\x is not on a local drive letter, and only local volumes can be shadow copied"},
      {"\\\\?\\", Reason::NotLocal, "\\\\?\\ is not on a local drive letter, and only local volumes can be shadow copied"},
      {"C", Reason::NotLocal, "C is not on a local drive letter, and only local volumes can be shadow copied"},
      {"", Reason::NotLocal, " is not on a local drive letter, and only local volumes can be shadow copied"},
      {"/x\xff", Reason::NotLocal,
       "/x\uFFFD is not on a local drive letter, and only local volumes can be shadow copied"},
  };
  for (const auto& c : cases) {
    const auto made = Shadow::create(c.source);
    // ASSERT leaves the loop at the first unexpected success, so error() is read only from
    // failures.
    ASSERT_FALSE(made.ok()) << c.source;
    EXPECT_EQ(made.error().reason(), c.reason) << c.source;
    EXPECT_EQ(made.error().text(), c.text) << c.source;
  }
}

TEST(ShadowCreate, SplitsADriveLetterPath) {
  using internal::DrivePath;
  using internal::drive_path;
  EXPECT_EQ(drive_path("C:/data"), (DrivePath{"C:\\", "data"}));
  // The prefix is removed, the letter upper-cased, the doubled separator dropped and '/' turned
  // into '\'.
  EXPECT_EQ(drive_path("\\\\?\\c:\\\\a/b\\c"), (DrivePath{"C:\\", "a\\b\\c"}));
  EXPECT_EQ(drive_path("d:"), (DrivePath{"D:\\", ""}));
  EXPECT_EQ(drive_path("\\\\?\\UNC\\s\\x"), std::nullopt);
  // "\\?C:" lacks the prefix's final backslash, so nothing is stripped and its two leading
  // backslashes reject it.
  EXPECT_EQ(drive_path("\\\\?C:\\x"), std::nullopt);  // not the long-path prefix
}

// The texts of the reasons create never yields here; the refusal code prints in decimal.
TEST(Unavailable, Texts) {
  EXPECT_EQ(Unavailable::needs_admin().text(),
            "creating a shadow copy needs Administrator rights; run zub from an elevated prompt (right-click, Run as "
            "administrator)");
  EXPECT_EQ(Unavailable::request_failed("busy").text(), "could not ask Windows for a shadow copy: busy");
  EXPECT_EQ(Unavailable::refused(2147754758u, "no space").text(),
            "Windows refused the shadow copy (code 2147754758: no space)");
  EXPECT_EQ(Unavailable::not_windows().text(), "shadow copies exist only on Windows");
}

}  // namespace
}  // namespace backup::vss
