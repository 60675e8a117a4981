#include "extract/staging_ahead.h"

#include <new>

#include "extract/entry_checks.h"
#include "util/platform.h"

namespace pack {

namespace {

// Outputs being staged or staged and not yet taken: each holds an open file.
constexpr std::size_t kAhead = 32;

template <typename F>
void each_parent(std::string_view name, F&& f) {
  for (std::size_t slash = name.find('/'); slash != std::string_view::npos; slash = name.find('/', slash + 1))
    f(name.substr(0, slash));
}

}  // namespace

std::size_t staging_threads() {
  // more only wait for each other on the folders' locks
  const std::size_t cores = zub::platform::current().online_processors();
  return cores >= 4 ? 2 : 1;
}

StagingAhead::StagingAhead(MadeFolders& made, std::span<const format::FileEntry* const> entries,
                           std::function<bool(std::size_t)> skip, std::size_t threads)
    : made_(made), entries_(entries), skip_(std::move(skip)) {
  running_ = std::max<std::size_t>(threads, 1);
  for (std::size_t t = 0; t < running_; ++t) threads_.emplace_back([this, t] { run(t == 0); });
}

StagingAhead::~StagingAhead() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (auto& t : threads_) t.join();
  std::vector<Staged> left;
  for (auto& [i, slot] : slots_) {
    if (slot.staged) left.push_back(std::move(*slot.staged));
  }
  slots_.clear();
  drop(std::move(left));
}

void StagingAhead::drop(std::vector<Staged> staged) {
  while (!staged.empty()) {
    std::vector<std::string> made = std::move(staged.back().made);
    staged.pop_back();  // removes its staging file, which is in those folders
    made_.fail(std::move(made));
  }
}

bool StagingAhead::alone(std::string_view name) const {
  if (folders_.count(name)) return false;
  bool clear = true;
  each_parent(name, [&](std::string_view p) { clear = clear && !names_.count(p); });
  return clear;
}

void StagingAhead::run(bool first) {
  try {
    if (first) {
      // A path that is one regular file's name and a folder of another's is
      // staged by the consumer, in turn: which of the two is refused depends
      // on the order of the run.
      names_.reserve(entries_.size());
      for (const auto* e : entries_) {
        if (e->kind != format::kRegular) continue;
        names_.insert(e->name);
        each_parent(e->name, [&](std::string_view p) { folders_.insert(p); });
      }
      {
        const std::lock_guard lock(mutex_);
        known_ = true;
      }
      changed_.notify_all();
    }
    for (;;) {
      std::size_t i = 0;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stopping_ || (known_ && slots_.size() < kAhead); });
        while (next_ < entries_.size() && entries_[next_]->kind != format::kRegular) ++next_;
        if (stopping_ || next_ >= entries_.size()) break;
        i = next_++;
        slots_[i];
      }
      std::optional<Staged> staged;
      bool last = false;
      try {
        if (!skip_(i) && alone(entries_[i]->name)) {
          std::vector<std::string> made;
          auto output = made_.create(entries_[i]->name, made);
          last = !output.ok() && ends_the_run(output.error());
          staged.emplace(Staged{std::move(output), std::move(made)});
        }
      } catch (const std::bad_alloc&) {
        staged.reset();  // the consumer stages it, and what follows, itself
        last = true;
      }
      std::vector<Staged> stale;
      {
        const std::lock_guard lock(mutex_);
        if (!staged) {
          slots_.erase(i);
        } else if (i < taken_) {  // the consumer went past it meanwhile
          slots_.erase(i);
          stale.push_back(std::move(*staged));
        } else {
          Slot& slot = slots_[i];
          slot.staged.emplace(std::move(*staged));
          slot.done = true;
        }
        if (last) next_ = entries_.size();  // the consumer stops there
      }
      changed_.notify_all();
      drop(std::move(stale));
    }
  } catch (...) {
    // out of memory: the consumer stages what is left itself
    const std::lock_guard lock(mutex_);
    next_ = entries_.size();
  }
  {
    const std::lock_guard lock(mutex_);
    --running_;
  }
  changed_.notify_all();
}

StagingAhead::Staged StagingAhead::take(std::size_t i) {
  std::vector<Staged> passed_over;
  std::optional<Staged> found;
  {
    std::unique_lock lock(mutex_);
    taken_ = i;
    changed_.wait(lock, [&] {
      if (running_ == 0) return true;
      if (next_ <= i) return false;  // not looked at yet
      const auto it = slots_.find(i);
      return it == slots_.end() || it->second.done;
    });
    for (auto it = slots_.begin(); it != slots_.end() && it->first <= i;) {
      if (!it->second.done) {  // an earlier one still being staged: dropped when done
        ++it;
        continue;
      }
      if (it->first == i) found.emplace(std::move(*it->second.staged));
      else passed_over.push_back(std::move(*it->second.staged));
      it = slots_.erase(it);
    }
  }
  changed_.notify_all();
  drop(std::move(passed_over));
  if (found) return std::move(*found);
  std::vector<std::string> made;
  auto output = made_.create(entries_[i]->name, made);
  return Staged{std::move(output), std::move(made)};
}

}  // namespace pack
