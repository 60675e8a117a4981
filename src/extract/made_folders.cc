#include "extract/made_folders.h"

#include <sys/stat.h>

#include "util/platform.h"

namespace pack {

void MadeFolders::before(std::string_view name) {
  missing_.clear();
  auto& os = zub::platform::current();
  bool absent = false;
  for (std::size_t slash = name.find('/'); slash != std::string_view::npos; slash = name.find('/', slash + 1)) {
    std::string folder(name.substr(0, slash));
    if (!absent) {
      if (present_.count(folder)) continue;
      const auto st = os.lstat(root_ + "/" + folder);
      if (st.ok()) {
        // something else in the way fails the entry without anything made
        if (S_ISDIR(st.value().st_mode)) present_.insert(std::move(folder));
        continue;
      }
      absent = true;  // and so is everything below it
    }
    missing_.push_back(std::move(folder));
  }
}

void MadeFolders::done() {
  for (auto& f : missing_) {
    made_.push_back(f);
    present_.insert(std::move(f));
  }
  missing_.clear();
}

void MadeFolders::fail() {
  auto& os = zub::platform::current();
  // rmdir removes only empty folders: what an earlier entry put there stays
  for (auto it = missing_.rbegin(); it != missing_.rend(); ++it) (void)os.rmdir(root_ + "/" + *it);
  missing_.clear();
}

}  // namespace pack
