/*
 * Puts paths into key form and tells whether a path a run read falls outside what the journal
 * predicted.
 */
#include "backup/usn/predicted.h"

#include <algorithm>

#include "backup/journal/lower_case.h"

namespace backup::usn {

std::string key_form(std::string_view path) {
  std::string key = repo::journal_scan::lower_case(path);
  std::replace(key.begin(), key.end(), '/', '\\');
  return key;
}

bool is_missed(const Predicted& prediction, std::string_view path) {
  const std::string key = key_form(path);
  if (prediction.changed.contains(key)) return false;
  // Each backslash ends a candidate folder: for a\b\c.txt, the prefixes a and a\b are checked
  // against subtrees.
  for (std::size_t at = key.find('\\'); at != std::string::npos; at = key.find('\\', at + 1))
    if (prediction.subtrees.contains(key.substr(0, at))) return false;
  return true;
}

}  // namespace backup::usn
