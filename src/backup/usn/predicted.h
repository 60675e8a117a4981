// What the change journal says changed since the last mark, and the one
// comparison made with it: which files a run read that the journal did not
// predict.
//
// Every path here is in key form: the full Unicode lower case of the path
// with each "/" turned into a backslash. Two paths are the same when their
// key forms are byte-equal.
#pragma once

#include <cstdint>
#include <ranges>
#include <set>
#include <span>
#include <string>
#include <string_view>

namespace backup::usn {

struct Predicted {
  std::set<std::string> changed;   // entries that journal records name as changed
  std::set<std::string> subtrees;  // folders whose whole subtree counts as changed
  std::set<std::string> folders;   // folders whose listing must be read again
  std::uint64_t unresolved = 0;    // records whose folder could not be resolved to a path
};

// The key form of `path`.
std::string key_form(std::string_view path);

// Whether `path` is not covered: its key form is not in `changed`, and no
// part of it before one of its backslashes is in `subtrees`. `folders` plays
// no part.
bool is_missed(const Predicted& prediction, std::string_view path);

// The paths of `paths` that the prediction does not cover, lazily and in
// input order; both must outlive the view.
inline auto misses(const Predicted& prediction, std::span<const std::string> paths) {
  return paths | std::views::filter([&prediction](const std::string& p) { return is_missed(prediction, p); });
}

}  // namespace backup::usn
