// The folders that writing one entry creates, so that they go again when the
// entry fails: a name that cannot be written must not leave a trail of empty
// folders behind (thousands, for a deep one).
//
// Before a folder or link is made, before() finds which of its parent folders
// do not exist yet (one status read per folder the run has not met before)
// and gives them back; a regular file's staging output is made by create(),
// which gives back the folders it made on the way. If the entry then fails,
// fail() removes those of them that are empty, deepest first; if it succeeds,
// done() remembers them as existing. Several entries may be on their way at
// once, each with its own list: a folder another entry still needs is not
// empty and stays, and counts as made. Folders that were there before the run
// are never removed.
//
// create() may run on other threads than the rest, several at once; fail()
// waits for those under way, so a folder is never removed under an output
// being staged in it.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "staging/staging.h"
#include "util/error.h"

namespace pack {

class MadeFolders {
 public:
  explicit MadeFolders(std::string root) : root_(std::move(root)) {}

  // The entry's parents that do not exist yet, shallowest first.
  std::vector<std::string> before(std::string_view name);
  // Stages the output `name` (create_output under the root), noting in `made`
  // the folders made for it.
  zub::Result<PendingOutput> create(std::string_view name, std::vector<std::string>& made);
  void done(std::vector<std::string> missing);
  void fail(std::vector<std::string> missing);
  // Every folder made for an entry that succeeded (or that stayed after a
  // failure, holding another entry's names), relative to the root. Read once
  // nothing is on its way.
  const std::vector<std::string>& made() const { return made_; }

 private:
  std::string root_;
  std::shared_mutex disk_;  // shared by create(), held alone by the removals of fail()
  std::mutex sets_;  // present_ and made_
  std::unordered_set<std::string> present_;  // relative folder paths known to exist
  std::vector<std::string> made_;
};

}  // namespace pack
