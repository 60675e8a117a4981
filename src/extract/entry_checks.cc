#include "extract/entry_checks.h"

#include <cerrno>
#include <climits>
#include <unordered_set>

#include "staging/staging.h"
#include "util/platform.h"

namespace pack {

namespace {

// Longest file name and path the system calls take (NAME_MAX and PATH_MAX:
// the same 255 and at most 4096 on Linux and macOS).
constexpr std::size_t kNameMax = NAME_MAX;
constexpr std::size_t kPathMax = PATH_MAX;

}  // namespace

std::vector<bool> later_of_same_name(std::span<const format::FileEntry* const> entries) {
  std::vector<bool> later(entries.size(), false);
  std::unordered_set<std::string_view> taken;
  taken.reserve(entries.size());
  for (const std::uint8_t kind : {format::kRegular, format::kFolder, format::kHardLink, format::kSymlink}) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (entries[i]->kind != kind) continue;
      if (!taken.insert(entries[i]->name).second) later[i] = true;
    }
  }
  return later;
}

std::optional<zub::Error> refused_name(std::string_view name) {
  if (auto joined = safe_join("", name); !joined.ok()) return std::move(joined).take_error();
  if (name.find('\0') != std::string_view::npos) return zub::platform::nul_in_path();
  if (name.size() >= kPathMax) return zub::Error::from_errno(ENAMETOOLONG);
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = name.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? name.size() : slash;
    if (end - start > kNameMax) return zub::Error::from_errno(ENAMETOOLONG);
    if (slash == std::string_view::npos) return std::nullopt;
    start = slash + 1;
  }
}

zub::Error same_name_error() {
  return zub::Error::already_exists("another entry of the same name comes first in the archive");
}

bool too_long_for_the_system(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::size_t last = slash == std::string_view::npos ? path.size() : path.size() - slash - 1;
  return path.size() >= kPathMax || last > kNameMax;
}

bool ends_the_run(const zub::Error& e) {
  if (e.kind() == zub::ErrorKind::StorageFull) return true;
  if (e.kind() == zub::ErrorKind::InvalidData && e.message() == "output root is not a real directory") return true;
  switch (e.os_code()) {
    case EIO:
    case EROFS:
    case ENOSPC:
    case EDQUOT:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

}  // namespace pack
