#include "vault/location.h"

#include <errno.h>

#include <vector>

#include "util/platform.h"

namespace zub::vault {
namespace {

bool is_bucket_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-'; }
bool is_bucket_end(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

Result<std::string> normalize_bucket(std::string_view location) {
  const std::string_view rest = location.substr(5);
  const std::size_t host_end = rest.find_first_of("/?#");
  const std::string_view host = rest.substr(0, host_end);
  bool valid = host.size() >= 3 && host.size() <= 63 && is_bucket_end(host.front()) && is_bucket_end(host.back());
  for (const char c : host) valid = valid && is_bucket_char(c);
  const std::string_view tail = host_end == std::string_view::npos ? std::string_view() : rest.substr(host_end);
  if (tail.find_first_of("?#") != std::string_view::npos) valid = false;
  // the path's segments, and whether any is more than slashes
  bool has_prefix = false;
  std::size_t i = 0;
  while (valid && i < tail.size()) {
    std::size_t j = tail.find('/', i);
    if (j == std::string_view::npos) j = tail.size();
    const std::string_view segment = tail.substr(i, j - i);
    if (segment == "..") valid = false;
    if (!segment.empty()) has_prefix = true;
    i = j + 1;
  }
  if (!valid || !has_prefix) return Error::invalid_input(std::string(kS3PrefixRefusal));
  std::string out(location);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

void split_into(std::vector<std::string>& parts, std::string_view path) {
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) parts.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
}

std::string parent_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  // The parent of "/a" is "/", and "/" is its own parent, so "/.." resolves to "/".
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// ".", ".." and links resolved component by component; a component that
// cannot be looked at (it does not exist yet) is kept as it is.
Result<std::string> resolve(const std::string& absolute) {
  platform::Platform& p = platform::current();
  std::vector<std::string> pending;  // components still to walk, last first
  {
    std::vector<std::string> parts;
    split_into(parts, absolute);
    pending.assign(parts.rbegin(), parts.rend());
  }
  std::string done = "/";
  int links = 0;
  while (!pending.empty()) {
    std::string name = std::move(pending.back());
    pending.pop_back();
    if (name == ".") continue;
    if (name == "..") {
      done = parent_of(done);
      continue;
    }
    const std::string next = done == "/" ? "/" + name : done + "/" + name;
    const auto st = p.lstat(next);
    // A component that lstat cannot see is taken as missing and kept literally, so later ".."
    // steps apply to the text: "/missing/deeper/../x" gives "/missing/x".
    if (!st.ok() || !S_ISLNK(st.value().st_mode)) {
      if (!st.ok() && st.error().os_code() == 0) return st.error();  // a NUL byte, not a missing file
      done = next;
      continue;
    }
    if (++links > 40) return Error::from_errno(ELOOP);
    const std::string target = ZUB_TRY(p.readlink(next));
    std::vector<std::string> parts;
    split_into(parts, target);
    // The target's components are pushed in reverse, so they are walked next and in order. A
    // relative target continues from done, which does not yet hold the link name: rel ->
    // "real/../real" walks real, .., real from the link's folder.
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) pending.push_back(*it);
    if (!target.empty() && target.front() == '/') done = "/";
  }
  return done;
}

}  // namespace

bool is_bucket_location(std::string_view location) { return location.substr(0, 5) == "s3://"; }

Result<std::string> normalize_repo(std::string_view location) {
  if (is_bucket_location(location)) return normalize_bucket(location);
  platform::Platform& p = platform::current();
  std::string path(location);
  // Only "~" alone or before "/" expands, and only when HOME is set and not empty; "~x" stays a
  // relative name.
  if (path == "~" || path.substr(0, 2) == "~/") {
    if (const auto home = p.getenv("HOME"); home && !home->empty()) path = *home + path.substr(1);
  }
  if (path.empty() || path.front() != '/') {
    const std::string cwd = ZUB_TRY(p.realpath("."));
    path = path.empty() ? cwd : cwd + "/" + path;
  }
  return resolve(path);
}

}  // namespace zub::vault
