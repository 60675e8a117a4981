// The folders that writing one entry creates, so that they go again when the
// entry fails: a name that cannot be written must not leave a trail of empty
// folders behind (thousands, for a deep one).
//
// Before an entry is written, before() finds which of its parent folders do
// not exist yet (one status read per folder the run has not met before) and
// gives them back; if the entry then fails, fail() removes those of them that
// are empty, deepest first; if it succeeds, done() remembers them as existing.
// Several entries may be on their way at once, each with its own list: a
// folder another entry still needs is not empty and stays, and counts as made.
// Folders that were there before the run are never removed. Calling thread only.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace pack {

class MadeFolders {
 public:
  explicit MadeFolders(std::string root) : root_(std::move(root)) {}

  // The entry's parents that do not exist yet, shallowest first.
  std::vector<std::string> before(std::string_view name);
  void done(std::vector<std::string> missing);
  void fail(std::vector<std::string> missing);
  // Every folder made for an entry that succeeded (or that stayed after a
  // failure, holding another entry's names), relative to the root.
  const std::vector<std::string>& made() const { return made_; }

 private:
  std::string root_;
  std::unordered_set<std::string> present_;  // relative folder paths known to exist
  std::vector<std::string> made_;
};

}  // namespace pack
