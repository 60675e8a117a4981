// Running: the ids of the plans whose page-started run is in progress. The
// lock is held only to test, insert, remove or copy, never across a run.
#pragma once

#include <mutex>
#include <set>
#include <string>

namespace lib {

class Running {
 public:
  // Inserts the id; false when it is there already.
  bool insert(const std::string& id);
  void remove(const std::string& id);
  bool contains(const std::string& id) const;
  std::set<std::string> copy() const;

 private:
  mutable std::mutex mu_;
  std::set<std::string> ids_;
};

}  // namespace lib
