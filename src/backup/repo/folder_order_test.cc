#include "backup/repo/folder_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace backup::repo {
namespace {

TEST(FolderOrder, PairsTable) {
  struct Case {
    const char* a;
    const char* b;
    bool less;
  };
  const Case cases[] = {
      {"a/z", "a.txt/b", true},     // a is a proper prefix of a.txt
      {"a.txt/b", "a/z", false},
      {"z", "a/b", true},           // the root's files before any subfolder
      {"a/b", "a/b/c", true},       // a folder's files before its subfolders
      {"a/zz", "a/b/c", true},
      {"B", "a", true},             // bytes: upper case first
      {"a/\xc3\xa9", "a/z", false},  // bytes compare unsigned
      {"x/y", "x/y", false},
      {"ab/c", "a/b/c", false},     // component "a" < "ab"
  };
  for (const auto& c : cases) EXPECT_EQ(folder_order_less(c.a, c.b), c.less) << c.a << " vs " << c.b;
}

TEST(FolderOrder, SortsAPreOrder) {
  std::vector<std::string> paths = {"b/x", "a/c/f", "a.txt/b", "a/z", "top", "a/b/e", "a/b", "a"};
  std::stable_sort(paths.begin(), paths.end(), [](const std::string& x, const std::string& y) { return folder_order_less(x, y); });
  // "a" the folder and "a/b" entries sort with the files of their own parent
  EXPECT_EQ(paths, (std::vector<std::string>{"a", "top", "a/b", "a/z", "a/b/e", "a/c/f", "a.txt/b", "b/x"}));
}

TEST(FolderOrder, Parts) {
  EXPECT_EQ(parent_folder("a/b/c"), "a/b");
  EXPECT_EQ(parent_folder("c"), "");
  EXPECT_EQ(base_name("a/b/c"), "c");
  EXPECT_EQ(base_name("c"), "c");
}

}  // namespace
}  // namespace backup::repo
