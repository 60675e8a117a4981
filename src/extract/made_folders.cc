#include "extract/made_folders.h"

#include <sys/stat.h>

#include "util/platform.h"

namespace pack {

std::vector<std::string> MadeFolders::before(std::string_view name) {
  std::vector<std::string> missing;
  auto& os = zub::platform::current();
  bool absent = false;
  for (std::size_t slash = name.find('/'); slash != std::string_view::npos; slash = name.find('/', slash + 1)) {
    std::string folder(name.substr(0, slash));
    if (!absent) {
      {
        const std::lock_guard lock(sets_);
        if (present_.count(folder)) continue;
      }
      const auto st = os.lstat(root_ + "/" + folder);
      if (st.ok()) {
        // something else in the way fails the entry without anything made
        if (S_ISDIR(st.value().st_mode)) {
          const std::lock_guard lock(sets_);
          present_.insert(std::move(folder));
        }
        continue;
      }
      absent = true;  // and so is everything below it
    }
    missing.push_back(std::move(folder));
  }
  return missing;
}

zub::Result<PendingOutput> MadeFolders::create(std::string_view name, std::vector<std::string>& made) {
  const std::shared_lock lock(disk_);
  return create_output(root_, name, &made);
}

void MadeFolders::done(std::vector<std::string> missing) {
  if (missing.empty()) return;
  // another entry may have met the folder already, made by this one: it is
  // made all the same
  const std::lock_guard lock(sets_);
  for (auto& f : missing) {
    present_.insert(f);
    made_.push_back(std::move(f));
  }
}

void MadeFolders::fail(std::vector<std::string> missing) {
  if (missing.empty()) return;
  auto& os = zub::platform::current();
  const std::unique_lock disk(disk_);
  // rmdir removes only empty folders: what another entry put there stays
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (os.rmdir(root_ + "/" + *it).ok()) {
      const std::lock_guard lock(sets_);
      present_.erase(*it);  // an entry on its way may have seen it
    } else if (os.lstat(root_ + "/" + *it).ok()) {
      const std::lock_guard lock(sets_);
      present_.insert(*it);
      made_.push_back(*it);
    }
  }
}

}  // namespace pack
