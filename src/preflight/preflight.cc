/*
 * Runs the checks that come before an extraction. check() makes the destination absolute,
 * resolving the current folder for a relative one, then walks up to the nearest existing folder to
 * probe. It stops at the first failure among three checks, in this order: the letter-case check,
 * only where a probe file shows that the folder folds case; the existing-output check, only where
 * the destination itself exists; and the free-space check on the probe folder. fail() builds each
 * error message, and every file-system call goes through zub::platform::current().
 */
#include "preflight/preflight.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "options/options.h"
#include "staging/staging.h"
#include "util/platform.h"

namespace preflight {

namespace {

using zub::Error;
using zub::Result;

constexpr std::size_t kShownItems = 5;
constexpr int kProbeNames = 100;
// Headroom added to every space estimate, so even entries with no data need 16 MiB free.
constexpr std::uint64_t kSpareBytes = 16 * 1024 * 1024;

// An empty folder gives back the name unchanged, and a folder already ending in a slash gets no
// second one: join("/", "a") is "/a".
std::string join(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  if (folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

// The lexical parent of an absolute path ("." pieces and trailing slashes
// dropped first), or nothing for the root.
std::optional<std::string> parent(std::string p) {
  // Strips trailing slashes and "/." endings until neither is left: "/a/b/./" becomes "/a/b/.",
  // then "/a/b/", then "/a/b". A lone "/" is kept, and ".." pieces are treated as ordinary names.
  for (;;) {
    if (p.size() > 1 && p.back() == '/') {
      p.pop_back();
    } else if (p.size() >= 2 && p.compare(p.size() - 2, 2, "/.") == 0) {
      p.pop_back();
    } else {
      break;
    }
  }
  const std::size_t slash = p.rfind('/');
  if (p == "/" || slash == std::string::npos) return std::nullopt;
  p.resize(slash);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  // Cutting "/a" at its only slash leaves nothing, which stands for the root; "/a/b" gives "/a".
  if (p.empty()) return std::string(1, '/');
  return p;
}

// The destination itself or its nearest ancestor that is a folder (following
// symbolic links), or nothing.
std::optional<std::string> find_probe_folder(const std::string& absolute) {
  auto& os = zub::platform::current();
  std::optional<std::string> path = absolute;
  // stat follows links, so a link to a folder counts as a folder. A missing path or a non-folder
  // moves up one level: "/t/not/there/yet" with only "/t" existing yields "/t". If even the root
  // fails, the result is nothing.
  while (path) {
    auto st = os.stat(*path);
    if (st.ok() && S_ISDIR(st->st_mode)) return path;
    path = parent(*path);
  }
  return std::nullopt;
}

// Whether the folder tells names apart by letter case: a new lower-case probe
// file is looked for under its upper-case name. A probe that cannot be made
// counts as telling case apart.
bool tells_case_apart(const std::string& folder) {
  auto& os = zub::platform::current();
  const int pid = os.pid();
  for (int n = 0; n < kProbeNames; ++n) {
    const std::string lower = join(folder, fmt::format(".zub-case-probe-{}-{}", pid, n));
    // O_EXCL never reuses or truncates a file that is already there; a taken name moves on to the
    // next number.
    auto fd = os.open(lower, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (!fd.ok()) {
      if (fd.error().kind() == zub::ErrorKind::AlreadyExists) continue;
      // Any other failure, such as no write permission, answers true, which skips the letter-case
      // check.
      return true;
    }
    // Looks up the upper-case spelling of the file just made, which only a case-folding folder
    // finds.
    const bool upper_found = os.lstat(join(folder, fmt::format(".ZUB-CASE-PROBE-{}-{}", pid, n))).ok();
    (void)os.unlink(lower);
    (void)os.close(*fd);
    return !upper_found;
  }
  return true;
}

std::string lower_case(const std::string& s) {
  std::string out;
  // Lower-cases with ICU under the root locale, so the result does not depend on the user's
  // locale. Lower-casing leaves ß as it is, so "Straße" and "STRASSE" stay apart.
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<std::int32_t>(s.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

Result<void> check_letter_case(std::span<const format::FileEntry> entries) {
  // Collects every name and each of its folder prefixes, so "a/x" and "A/y" collide through their
  // folders "a" and "A". The set drops exact duplicates, which are no case collision.
  std::set<std::string> paths;
  for (const format::FileEntry& e : entries) {
    for (std::size_t slash = e.name.find('/'); slash != std::string::npos; slash = e.name.find('/', slash + 1)) {
      paths.insert(e.name.substr(0, slash));
    }
    paths.insert(e.name);
  }
  std::map<std::string, std::vector<std::string>> groups;
  for (const std::string& p : paths) groups[lower_case(p)].push_back(p);  // stays in byte order
  std::vector<std::vector<std::string>> collisions;
  for (auto& [folded, group] : groups) {
    if (group.size() >= 2) collisions.push_back(std::move(group));
  }
  if (collisions.empty()) return zub::ok();
  // Orders groups by their byte-smallest member, so "AB <-> Ab <-> aB" comes before "B <-> b" and
  // the message is stable.
  std::sort(collisions.begin(), collisions.end());
  std::vector<std::string> items;
  for (const auto& group : collisions) {
    std::string item;
    for (const std::string& p : group) {
      if (!item.empty()) item += "  <->  ";
      item += p;
    }
    items.push_back(std::move(item));
  }
  return fail(zub::ErrorKind::InvalidInput,
              fmt::format("{} group(s) of paths differ only in letter case, and the destination does not tell case "
                          "apart; nothing was extracted (use --file to pick one of each, or extract to a "
                          "case-sensitive folder):",
                          collisions.size()),
              items, items.size());
}

Result<void> check_room(std::span<const format::FileEntry> entries, const std::string& probe_folder) {
  const auto free = free_space(probe_folder);
  if (!free) return zub::ok();
  std::uint64_t total = 0;
  for (const format::FileEntry& e : entries) {
    // Only regular entries hold data here; hard links, folders and symbolic links add nothing. A
    // sum that overflows stays at the maximum.
    if (e.kind == format::kRegular && __builtin_add_overflow(total, e.size, &total)) {
      total = std::numeric_limits<std::uint64_t>::max();
    }
  }
  std::uint64_t needed = 0;
  // needed = total + total / 100 + 16 MiB, saturating: 1 GiB gives 1073741824 + 10737418 +
  // 16777216 = 1101256458.
  if (__builtin_add_overflow(total, total / 100, &needed) || __builtin_add_overflow(needed, kSpareBytes, &needed)) {
    needed = std::numeric_limits<std::uint64_t>::max();
  }
  if (needed <= *free) return zub::ok();
  return Error::storage_full(fmt::format("extracting needs about {} but only {} is free at {}; nothing was extracted",
                                         pack::human(needed), pack::human(*free), probe_folder));
}

}  // namespace

Error fail(zub::ErrorKind kind, const std::string& header, std::span<const std::string> items, std::size_t total) {
  std::string message = header;
  // items and total are independent: five items with a total of 9 list all five and end with "...
  // and 4 more".
  for (std::size_t i = 0; i < std::min(kShownItems, items.size()); ++i) {
    message += "\n  ";
    message += items[i];
  }
  if (total > kShownItems) message += fmt::format("\n  ... and {} more", total - kShownItems);
  return Error(kind, std::move(message));
}

std::optional<std::uint64_t> free_space(const std::string& folder) {
  auto st = zub::platform::current().statvfs(folder);
  if (!st.ok()) return std::nullopt;
  std::uint64_t bytes = 0;
  // Available blocks times the fragment size; a product past 64 bits saturates instead of
  // wrapping.
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(st->f_bavail), static_cast<std::uint64_t>(st->f_frsize),
                             &bytes)) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return bytes;
}

std::vector<std::string> check_existing(std::span<const format::FileEntry> entries, const std::string& destination) {
  auto& os = zub::platform::current();
  std::vector<std::string> existing;
  for (const format::FileEntry& e : entries) {
    if (e.kind == format::kFolder) continue;
    // an absolute name or one with ".." would look outside the destination
    auto path = pack::safe_join(destination, e.name);
    if (!path.ok()) continue;
    // lstat does not follow links, so a dangling symbolic link counts as existing.
    if (os.lstat(*path).ok()) existing.push_back(e.name);
  }
  return existing;
}

Result<void> check(std::span<const format::FileEntry> entries, const std::string& destination) {
  auto& os = zub::platform::current();

  std::optional<std::string> absolute;
  // A relative destination is joined to the resolved current folder. If that folder cannot be
  // read, absolute stays empty and both the case check and the space check are skipped.
  if (!destination.empty() && destination.front() == '/') {
    absolute = destination;
  } else if (auto cwd = os.realpath("."); cwd.ok()) {
    absolute = join(*cwd, destination);
  }
  const std::optional<std::string> probe_folder = absolute ? find_probe_folder(*absolute) : std::nullopt;

  if (probe_folder && !tells_case_apart(*probe_folder)) ZUB_TRY(check_letter_case(entries));

  // Looks up the destination as given. A destination that does not exist cannot hold outputs, so
  // its entries are not looked up.
  if (os.lstat(destination).ok()) {
    const std::vector<std::string> existing = check_existing(entries, destination);
    if (!existing.empty()) {
      const bool one = existing.size() == 1;
      const std::string count = one ? "1 entry" : fmt::format("{} entries", existing.size());
      return fail(zub::ErrorKind::AlreadyExists,
                  fmt::format("{} already {} in {}; nothing was extracted and nothing was overwritten (choose a new "
                              "folder):",
                              count, one ? "exists" : "exist", destination),
                  existing, existing.size());
    }
  }

  // Measured on the probe folder, which for a missing destination is its nearest existing
  // ancestor.
  if (probe_folder) ZUB_TRY(check_room(entries, *probe_folder));
  return zub::ok();
}

}  // namespace preflight
