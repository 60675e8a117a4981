/*
 * drive_path strips a leading long-path prefix and requires an ASCII letter and a colon. It then
 * upper-cases the letter and normalizes the remainder. create uses only whether that succeeds, to
 * choose between its two failures.
 */
#include "backup/vss/shadow.h"

#include "backup/vss/shadow_internal.h"
#include "util/text.h"

namespace backup::vss {

namespace internal {

std::optional<DrivePath> drive_path(std::string_view t) {
  if (t.size() >= 4 && t.starts_with("\\\\?\\")) t.remove_prefix(4);
  const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (t.starts_with("UNC\\") || t.size() < 2 || t.starts_with("\\\\") || !letter(t[0]) || t[1] != ':')
    return std::nullopt;
  DrivePath d;
  // The drive letter is upper-cased: "c:" gives "C:\".
  d.volume_root = std::string(1, t[0] >= 'a' ? static_cast<char>(t[0] - 'a' + 'A') : t[0]) + ":\\";
  std::string_view rest = t.substr(2);
  while (!rest.empty() && (rest.front() == '\\' || rest.front() == '/')) rest.remove_prefix(1);
  d.within = std::string(rest);
  for (char& c : d.within)
    if (c == '/') c = '\\';
  return d;
}

}  // namespace internal

zub::BasicResult<Shadow, Unavailable> Shadow::create(const std::string& source) {
  const std::string text = zub::utf8_lossy(source);
  // Invalid UTF-8 is replaced before use, so the NotLocal message is always text.
  if (!internal::drive_path(text)) return Unavailable::not_local(text);
  // a drive-letter path, but this system has no shadow copies to make of it
  return Unavailable::not_windows();
}

}  // namespace backup::vss
