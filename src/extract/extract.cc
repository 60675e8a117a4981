#include "extract/extract.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "extract/entry_checks.h"
#include "extract/made_folders.h"
#include "extract/publisher.h"
#include "extract/staging_ahead.h"
#include "staging/staging.h"
#include "transform/trials.h"
#include "util/blake3.h"
#include "util/platform.h"
#include "util/task_pool.h"
#include "util/text.h"

namespace pack {

namespace {

void err_out(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}

// Progress and messages on standard error, byte for byte as if each were
// written at once. One write per progress text costs a run of many small files
// a tenth of its time when standard error is a pipe, so the texts are gathered
// and written at most every 50 ms; a message, a wait and the end write what is
// gathered first.
class ErrorStream {
 public:
  ErrorStream() : last_ms_(now_ms()) {}
  ~ErrorStream() { flush(); }
  ErrorStream(const ErrorStream&) = delete;
  ErrorStream& operator=(const ErrorStream&) = delete;

  void progress(std::uint64_t done, std::uint64_t total) {
    fmt::format_to(std::back_inserter(pending_), "\r  file {}/{}", done, total);
    if (now_ms() - last_ms_ >= kFlushMs) flush();
  }
  void message(std::string_view text) {
    pending_.append(text);
    flush();
  }
  void flush() {
    if (!pending_.empty()) err_out(pending_);
    pending_.clear();
    last_ms_ = now_ms();
  }

 private:
  static constexpr std::int64_t kFlushMs = 50;
  static std::int64_t now_ms() {
    const timespec t = zub::platform::current().monotonic();
    return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000;
  }
  std::string pending_;
  std::int64_t last_ms_;
};

std::vector<std::string_view> split(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const auto slash = s.find('/', start);
    out.push_back(s.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

// The folder `name` lies in, relative to the root ("" for the root itself).
std::string_view folder_view(std::string_view name) {
  const auto slash = name.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : name.substr(0, slash);
}
std::string folder_of(std::string_view name) { return std::string(folder_view(name)); }

// A folder on the way to `name` that is not a real folder, as a path under
// `root`; empty when none is found (any more).
std::string blocking_parent(const std::string& root, std::string_view name) {
  auto& os = zub::platform::current();
  for (std::size_t slash = name.find('/'); slash != std::string_view::npos; slash = name.find('/', slash + 1)) {
    const std::string path = root + "/" + std::string(name.substr(0, slash));
    const auto st = os.lstat(path);
    if (st.ok() && !S_ISDIR(st.value().st_mode)) return path;
  }
  return "";
}

// A file restored earlier in the run where `name` needs a folder. Its name may
// still be on its way to the publisher, so the output side could not see it yet.
std::optional<zub::Error> file_in_the_way(const std::string& root, std::string_view name,
                                          const std::unordered_map<std::string_view, std::string>& restored) {
  for (std::size_t slash = name.find('/'); slash != std::string_view::npos; slash = name.find('/', slash + 1)) {
    const std::string_view parent = name.substr(0, slash);
    if (restored.count(parent))
      return zub::Error::invalid_data("output parent is not a real directory").context(zub::display_text(root + "/" + std::string(parent)));
  }
  return std::nullopt;
}

// An entry's failure as its FAILED line shows it: the folder in the way named
// where the output side only says that there is one.
std::string reason(const zub::Error& e, const std::optional<std::string>& root, std::string_view name) {
  if (root && e.contexts().empty() && e.message() == "output parent is not a real directory") {
    if (const std::string parent = blocking_parent(*root, name); !parent.empty())
      return zub::Error(e).context(zub::display_text(parent)).display();
  }
  return e.display();
}

}  // namespace

std::size_t flight_limit(std::size_t threads) {
  std::size_t most = 64 * std::max<std::size_t>(threads, 1);
  struct rlimit files {};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY)
    most = std::min<std::size_t>(most, std::max<rlim_t>(files.rlim_cur / 4, 8));
  return most;
}

bool link_stays_inside(std::string_view name, std::string_view target) {
  if (!target.empty() && target[0] == '/') return false;
  if (target.find(':') != std::string_view::npos || target.find('\\') != std::string_view::npos) return false;
  std::int64_t depth = std::count(name.begin(), name.end(), '/');
  for (const auto piece : split(target)) {
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      if (depth == 0) return false;
      --depth;
    } else {
      ++depth;
    }
  }
  return true;
}

namespace {

// A file's failure text for a damaged chunk or a transform that cannot be undone.
std::string failure(const format::FileEntry& entry, std::string_view why) {
  return fmt::format("FAILED: {}: {}", zub::display_text(entry.name), why);
}

// Passes each chunk of the file to `use`, in order. A damaged chunk fails the
// file (the error comes back as a value); its other chunks are still asked
// for, so the feed stays in step for the files after it.
zub::Result<std::optional<zub::Error>> each_chunk(const FeedSource& source, const format::FileEntry& entry,
                                                  BlockFeed& feed, const Sink& use) {
  std::optional<zub::Error> damage;
  for (const auto id : entry.chunks) {
    auto c = chunk(source, feed, id);
    if (!c.ok()) {
      if (feed.broken()) return std::move(c).take_error();
      if (!damage) damage = std::move(c).take_error();
      continue;
    }
    if (!damage) ZUB_TRY(use(c.value().bytes()));
  }
  return damage;
}

// A transformed file's stored form, gathered whole from its chunks into
// `stored`; a failure text when a chunk is damaged.
zub::Result<std::optional<std::string>> gather_stored(const FeedSource& source, const format::FileEntry& entry,
                                                      BlockFeed& feed, zub::Bytes& stored) {
  stored.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(entry.stored, 1ull << 30)));
  const auto damage = ZUB_TRY(each_chunk(source, entry, feed, [&](zub::ByteView b) -> zub::Result<void> {
    stored.insert(stored.end(), b.begin(), b.end());
    return zub::ok();
  }));
  if (damage) return std::optional<std::string>(failure(entry, damage->display()));
  return std::optional<std::string>();
}

zub::Result<std::optional<std::string>> checked(const format::FileEntry& entry, std::uint64_t count,
                                                const format::Digest& digest) {
  if (count != entry.size || digest != entry.digest)
    return std::optional<std::string>("CHECKSUM MISMATCH: " + zub::display_text(entry.name));
  return std::optional<std::string>();
}

// The rebuilt bytes of one content, kept for the identical transformed files
// after it (same transform, size, digest and chunks: the same stored bytes)
// and counted in the budget while they still need it. Only a restore that
// succeeded is shared: a copy whose first copy failed restores itself, as it
// would in a run of its own.
struct SharedRebuild {
  DecodeBudget& budget;
  const std::uint64_t counted;
  std::atomic<bool> done{false};  // set by the worker once the fields below are
  bool rebuilt_ok = false;
  zub::Bytes rebuilt;
  format::Digest digest{};

  SharedRebuild(DecodeBudget& b, std::uint64_t bytes) : budget(b), counted(bytes) {}
  SharedRebuild(const SharedRebuild&) = delete;
  SharedRebuild& operator=(const SharedRebuild&) = delete;
  ~SharedRebuild() { budget.give_back(counted); }
  bool usable() const { return done.load(std::memory_order_acquire) && rebuilt_ok; }
  bool failed() const { return done.load(std::memory_order_acquire) && !rebuilt_ok; }
};

// The identity of a transformed file's content within a run.
std::string content_key(const format::FileEntry& e) {
  std::string key;
  key.reserve(1 + 8 + e.digest.size() + 4 * e.chunks.size());
  key.push_back(static_cast<char>(e.transform));
  for (int i = 0; i < 8; ++i) key.push_back(static_cast<char>(e.size >> (8 * i)));
  key.append(reinterpret_cast<const char*>(e.digest.data()), e.digest.size());
  for (const auto id : e.chunks)
    for (int i = 0; i < 4; ++i) key.push_back(static_cast<char>(id >> (8 * i)));
  return key;
}

// Undoes a file's transform, passes the rebuilt bytes to `sink` in one piece
// and checks them; `keep`, when given, gets the outcome for later copies.
// Touches nothing but its arguments: runs on any thread.
zub::Result<std::optional<std::string>> restore_file(const format::FileEntry& entry, zub::Bytes stored,
                                                     const Sink& sink, SharedRebuild* keep = nullptr) {
  auto rebuilt = transform::restore(entry.transform, stored, entry.size);
  if (!rebuilt.ok()) {
    if (keep) keep->done.store(true, std::memory_order_release);
    return std::optional<std::string>(failure(entry, rebuilt.error().message()));
  }
  zub::Bytes().swap(stored);
  const format::Digest digest = zub::blake3::hash(rebuilt.value());
  ZUB_TRY(sink(rebuilt.value()));
  const std::uint64_t count = rebuilt.value().size();
  if (keep) {
    keep->rebuilt = std::move(rebuilt).value();
    keep->digest = digest;
    keep->rebuilt_ok = true;
    keep->done.store(true, std::memory_order_release);
  }
  return checked(entry, count, digest);
}

// A later copy's outcome from its first copy's rebuilt bytes.
zub::Result<std::optional<std::string>> reuse_rebuild(const format::FileEntry& entry, const SharedRebuild& s,
                                                      const Sink& sink) {
  ZUB_TRY(sink(s.rebuilt));
  return checked(entry, s.rebuilt.size(), s.digest);
}

// restore_file on a worker or the consumer: the decoder's memory given back
// when it returns, every fault contained.
zub::Result<std::optional<std::string>> restore_counted(const format::FileEntry& entry, zub::Bytes stored,
                                                        const Sink& sink, SharedRebuild* keep, DecodeBudget& budget,
                                                        std::uint64_t counted) {
  struct GiveBack {
    DecodeBudget& budget;
    std::uint64_t bytes;
    ~GiveBack() { budget.give_back(bytes); }
  } give_back{budget, counted};
  try {
    return restore_file(entry, std::move(stored), sink, keep);
  } catch (const std::bad_alloc&) {
    return zub::Error::other("out of memory while rebuilding a file");
  } catch (...) {
    return zub::Error::other("a file restorer stopped");
  }
}

}  // namespace

zub::Result<std::optional<std::string>> stream_file(const FeedSource& source, const format::FileEntry& entry,
                                                    BlockFeed& feed, const Sink& sink) {
  if (entry.transform != 0) {
    zub::Bytes stored;
    if (auto failed = ZUB_TRY(gather_stored(source, entry, feed, stored))) return failed;
    return restore_file(entry, std::move(stored), sink);
  }
  std::uint64_t count = 0;
  // A file of one plain chunk: the chunk's own check has hashed exactly these
  // bytes against its full digest, which is then the file's.
  if (entry.chunks.size() == 1 && source.version > 4 && source.index->chunks[entry.chunks[0]].recipe == 0) {
    const auto damage = ZUB_TRY(each_chunk(source, entry, feed, [&](zub::ByteView b) -> zub::Result<void> {
      count += b.size();
      return sink(b);
    }));
    if (damage) return std::optional<std::string>(failure(entry, damage->display()));
    return checked(entry, count, source.index->chunks[entry.chunks[0]].digest);
  }
  zub::blake3::Hasher hasher;
  const auto damage = ZUB_TRY(each_chunk(source, entry, feed, [&](zub::ByteView b) -> zub::Result<void> {
    hasher.update(b);
    count += b.size();
    return sink(b);
  }));
  if (damage) return std::optional<std::string>(failure(entry, damage->display()));
  return checked(entry, count, hasher.finalize());
}

zub::Result<ExtractCounts> rebuild_files(const FeedSource& source, std::span<const format::FileEntry* const> entries,
                                         const std::optional<std::string>& output, BlockFeed& feed,
                                         std::size_t threads) {
  auto& os = zub::platform::current();
  ExtractCounts counts;
  for (const auto* e : entries) counts.files += e->kind == format::kRegular;
  const std::uint64_t total = entries.size();
  std::uint64_t done = 0;

  const std::vector<bool> later = later_of_same_name(entries);
  // why an entry fails before anything is written for it, the same for `x` and `t`
  const auto refusal = [&](std::size_t i) -> std::optional<zub::Error> {
    if (auto r = refused_name(entries[i]->name)) return r;
    if (later[i]) return same_name_error();
    return std::nullopt;
  };
  // an error that stops the run, naming what it concerns: the root, or the entry
  const auto stopping = [&](zub::Error why, const format::FileEntry& e) {
    if (output && why.message() == "output root is not a real directory") return std::move(why).context(zub::display_text(*output));
    return std::move(why).context(zub::display_text(e.name));
  };
  ErrorStream stream;
  const auto entry_failed = [&](const format::FileEntry& e, const zub::Error& why) {
    stream.message(fmt::format("\nFAILED: {}: {}\n", zub::display_text(e.name), reason(why, output, e.name)));
    ++counts.failed;
  };

  // folder entries absent before any output was written: theirs are the times
  // and permissions set at the end, once the sweep has made them
  std::vector<std::size_t> created_folders;
  if (output) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (entries[i]->kind != format::kFolder || refusal(i)) continue;
      const auto joined = safe_join(*output, entries[i]->name);
      if (joined.ok() && !os.lstat(joined.value()).ok()) created_folders.push_back(i);
    }
  }
  std::vector<bool> folder_made(entries.size(), false);
  std::optional<MadeFolders> made;
  if (output) made.emplace(*output);
  // looked at before the staging threads start: they may make the root
  const bool new_root = output && !os.lstat(*output).ok();
  std::optional<StagingAhead> ahead;
  if (output) ahead.emplace(*made, entries, [&](std::size_t i) { return refusal(i).has_value(); }, staging_threads());
  // folders (relative) that got a new name: each is synchronised once, at the end
  std::set<std::string> renamed;

  // archive path -> final output path (empty for `t`) of every file that passed
  // (keys are the entries' own names, which outlive the run)
  std::unordered_map<std::string_view, std::string> restored;
  std::unordered_set<std::string_view> link_targets;  // the files whose final path a hard link needs
  for (const auto* e : entries) {
    if (e->kind == format::kHardLink) link_targets.insert(e->link);
  }
  std::string_view last_folder = "/";  // not a folder name: the first file's is recorded

  // made once the root exists, before the first output's bytes are written
  std::unique_ptr<OutputPublisher> publisher;
  const std::size_t publishers = publish_threads();
  DecodeBudget& budget = feed.budget();
  // Identical transformed files: the content's copies still to come, and the
  // rebuild that the first restored copy keeps for them, within half of the
  // allowance for the consumer's work so that the restores keep the rest.
  std::unordered_map<std::string, std::size_t> copies_left;
  for (const auto* e : entries) {
    if (e->kind == format::kRegular && e->transform != 0 && !e->chunks.empty()) ++copies_left[content_key(*e)];
  }
  std::erase_if(copies_left, [](const auto& c) { return c.second < 2; });
  std::unordered_map<std::string, std::shared_ptr<SharedRebuild>> rebuilds;
  std::uint64_t kept_bytes = 0;  // in the rebuilds still wanted, counted when each was kept
  // Files on their way, in entry order. A transformed file is rebuilt on a
  // worker while the feed goes on with the next files; each file's outcome is
  // taken in entry order, so messages, progress and publishing keep the order
  // of a run on one thread. The decoders' memory counts against the feed's
  // budget; the flight is declared before the pool, so no worker outlives it.
  struct InFlight {
    const format::FileEntry* entry = nullptr;
    std::optional<PendingOutput> pending;
    std::optional<zub::Error> refused;
    std::vector<std::string> missing;  // the folders made for it
    std::optional<zub::Result<std::optional<std::string>>> outcome;  // known, or
    std::future<zub::Result<std::optional<std::string>>> job;        // on a worker, or
    std::shared_ptr<SharedRebuild> reuse;  // an earlier copy's, taken when its turn comes
    zub::Bytes fallback;                   // its own stored form while that copy's outcome is unknown
    std::uint64_t fallback_counted = 0;
  };
  std::deque<std::unique_ptr<InFlight>> flight;
  std::unordered_set<std::string_view> flying;  // their names
  std::optional<zub::TaskPool> workers;
  if (threads > 1) workers.emplace(threads);
  const std::size_t most_in_flight = flight_limit(threads);
  const auto sink_of = [](InFlight* f) -> Sink {
    return [f](zub::ByteView bytes) -> zub::Result<void> {
      if (!f->pending) return zub::ok();
      return f->pending->writer()->write(bytes);
    };
  };

  // Takes the outcome of the oldest file on its way.
  const auto retire = [&]() -> zub::Result<void> {
    std::unique_ptr<InFlight> f = std::move(flight.front());
    flight.pop_front();
    const format::FileEntry* e = f->entry;
    flying.erase(e->name);
    if (!f->outcome && f->reuse) {
      // its first copy is ahead of it in the flight: its outcome is known by now
      if (f->reuse->usable()) {
        budget.give_back(f->fallback_counted);
        f->outcome.emplace(reuse_rebuild(*e, *f->reuse, sink_of(f.get())));
      } else {
        f->outcome.emplace(restore_counted(*e, std::move(f->fallback), sink_of(f.get()), nullptr, budget,
                                           f->fallback_counted));
      }
      f->reuse.reset();
    } else if (!f->outcome) {
      if (f->job.wait_for(std::chrono::seconds(0)) != std::future_status::ready) stream.flush();
      try {
        f->outcome.emplace(f->job.get());
      } catch (...) {
        f->outcome.emplace(zub::Error::other("a file restorer stopped"));
      }
    }
    if (!f->outcome->ok()) return std::move(*f->outcome).take_error().context(zub::display_text(e->name));
    const std::optional<std::string> outcome = std::move(*f->outcome).value();
    if (f->refused) {
      entry_failed(*e, *f->refused);
    } else if (outcome) {
      stream.message(fmt::format("\n{}\n", *outcome));
      ++counts.failed;
      if (f->pending) {
        f->pending.reset();  // removes the staging file: nothing at the output path
        made->fail(std::move(f->missing));
      }
    } else {
      std::string final_path;
      if (f->pending) {
        if (link_targets.count(e->name)) final_path = f->pending->target();
        publisher->submit(std::move(*f->pending), e);
        f->pending.reset();
        // files of one folder mostly come together
        if (const std::string_view folder = folder_view(e->name); folder != last_folder) {
          renamed.emplace(folder);
          last_folder = folder;
        }
        made->done(std::move(f->missing));
      }
      restored.insert_or_assign(e->name, std::move(final_path));
    }
    stream.progress(++done, total);
    return zub::ok();
  };
  const auto ready = [](const InFlight& f) {
    return f.outcome || f.reuse || f.job.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  };

  for (std::size_t i = 0; i < entries.size(); ++i) {
    const format::FileEntry* e = entries[i];
    if (e->kind != format::kRegular) continue;
    if (publisher) {
      if (auto failed = publisher->failed()) return *failed;
    }
    // a file on its way whose name is a folder of this one's is settled first
    for (std::size_t slash = e->name.find('/'); slash != std::string::npos; slash = e->name.find('/', slash + 1)) {
      while (flying.count(std::string_view(e->name).substr(0, slash))) ZUB_TRY(retire());
    }
    auto f = std::make_unique<InFlight>();
    f->entry = e;
    // A file that cannot be written fails alone; its chunks are still read,
    // so the feed stays in step for the others.
    std::optional<zub::Error>& refused = f->refused;
    refused = refusal(i);
    if (output && !refused) refused = file_in_the_way(*output, e->name, restored);
    if (output && !refused) {
      auto [staged, missing] = ahead->take(i);
      f->missing = std::move(missing);
      if (!staged.ok()) {
        if (ends_the_run(staged.error())) return stopping(std::move(staged).take_error(), *e);
        refused = std::move(staged).take_error();
      } else {
        f->pending.emplace(std::move(staged).value());
        if (!publisher) publisher = make_publisher(*output);
        if (too_long_for_the_system(f->pending->target())) {
          refused = zub::Error::from_errno(ENAMETOOLONG);
          f->pending.reset();  // its staging file goes before the folders made for it
        }
      }
      if (refused) made->fail(std::move(f->missing));
    }
    InFlight* const raw = f.get();
    const Sink sink = sink_of(raw);
    if (e->transform != 0) {
      std::string key;
      bool more_copies = false;  // of this content, after this one
      if (!e->chunks.empty() && !copies_left.empty()) {
        key = content_key(*e);
        if (const auto c = copies_left.find(key); c != copies_left.end()) {
          more_copies = --c->second > 0;
          if (const auto r = rebuilds.find(key); r != rebuilds.end()) {
            if (!r->second->failed()) f->reuse = r->second;
            if (!more_copies || !f->reuse) {  // a failed restore is not shared: this copy restores itself
              kept_bytes -= r->second->counted;
              rebuilds.erase(r);
            }
          }
        }
      }
      // counts `bytes` of the consumer's work, making room by settling the
      // files ahead; alone, a piece goes on whatever its size
      const auto make_room = [&](std::uint64_t bytes) -> zub::Result<void> {
        while (!budget.try_take(bytes)) {
          if (flight.empty()) {
            budget.take(bytes);
            break;
          }
          ZUB_TRY(retire());
        }
        return zub::ok();
      };
      if (f->reuse && f->reuse->usable()) {
        // Its chunks are still read, so the feed stays in step and a damaged
        // one fails it as it would fail the file alone.
        auto read = each_chunk(source, *e, feed, [](zub::ByteView) { return zub::ok(); });
        if (!read.ok()) f->outcome.emplace(std::move(read).take_error());
        else if (read.value()) f->outcome.emplace(std::optional<std::string>(failure(*e, read.value()->display())));
        else if (refused) f->outcome.emplace(std::optional<std::string>());
      } else {
        zub::Bytes stored;
        auto gathered = gather_stored(source, *e, feed, stored);
        if (!gathered.ok() || gathered.value() || refused) {
          f->outcome.emplace(std::move(gathered));  // nothing to rebuild
        } else if (f->reuse) {
          // kept, with room to restore it, until the first copy's outcome
          // tells whether it is needed
          f->fallback_counted = transform::restore_memory(e->transform, stored, e->size);
          ZUB_TRY(make_room(f->fallback_counted));
          f->fallback = std::move(stored);
        } else {
          const std::uint64_t need = transform::restore_memory(e->transform, stored, e->size);
          ZUB_TRY(make_room(need));
          std::shared_ptr<SharedRebuild> keep;
          if (more_copies && kept_bytes + e->size <= budget.allowance() / 2 && budget.try_take(e->size)) {
            keep = std::make_shared<SharedRebuild>(budget, e->size);
            kept_bytes += e->size;
            rebuilds.emplace(key, keep);
          }
          // The decoder's memory is gone when the restore returns (the stored
          // form and its working buffers die with it), so it is given back
          // there rather than when the file's turn to be published comes: a
          // slow file at the head would otherwise hold the budget of every
          // finished file behind it.
          auto job = [raw, sink, &budget, need, keep, stored = std::move(stored)]() mutable {
            return restore_counted(*raw->entry, std::move(stored), sink, keep.get(), budget, need);
          };
          if (workers) f->job = workers->submit(std::move(job));
          else f->outcome.emplace(job());
        }
      }
      if (f->outcome) f->reuse.reset();
    } else {
      f->outcome.emplace(stream_file(source, *e, feed, sink));
    }
    flying.insert(e->name);
    flight.push_back(std::move(f));
    while (!flight.empty() && (flight.size() > most_in_flight || ready(*flight.front()))) ZUB_TRY(retire());
  }
  while (!flight.empty()) ZUB_TRY(retire());
  ahead.reset();
  // every file has its name before folders and links are made
  if (publisher) ZUB_TRY(publisher->finish());

  // The output path of a folder or link, with the folders made for it removed
  // again when the entry then fails.
  const auto make = [&](const format::FileEntry& e,
                        const std::function<zub::Result<void>(const std::string&)>& create) -> zub::Result<void> {
    std::vector<std::string> missing = made->before(e.name);
    auto path = output_path(*output, e.name);
    zub::Result<void> r = path.ok() ? create(path.value()) : zub::Result<void>(std::move(path).take_error());
    if (r.ok()) made->done(std::move(missing));
    else made->fail(std::move(missing));
    return r;
  };
  const auto absent = [&](const std::string& path) -> zub::Result<void> {
    const auto st = os.lstat(path);
    if (st.ok()) return zub::Error::already_exists("output already exists");
    if (st.error().kind() != zub::ErrorKind::NotFound) return st.error();
    return zub::ok();
  };

  // Symbolic links come last and are made with their targets as stored: once
  // they exist nothing more is written, so no output can go through one.
  for (const std::uint8_t kind : {format::kFolder, format::kHardLink, format::kSymlink}) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const format::FileEntry* e = entries[i];
      if (e->kind != kind) continue;
      const auto step = [&]() -> zub::Result<void> {
        if (auto r = refusal(i)) return *r;
        if (kind == format::kFolder) {
          if (!output) return zub::ok();
          return make(*e, [&](const std::string& path) -> zub::Result<void> {
            const auto st = os.lstat(path);
            if (st.ok()) {
              if (!S_ISDIR(st.value().st_mode))
                return zub::Error::already_exists("output exists and is not a directory");
            } else if (st.error().kind() != zub::ErrorKind::NotFound) {
              return st.error();
            } else {
              ZUB_TRY(os.mkdir(path, 0777));
              renamed.insert(folder_of(e->name));
            }
            folder_made[i] = true;
            return zub::ok();
          });
        }
        if (kind == format::kHardLink) {
          const auto target = restored.find(e->link);
          if (target == restored.end())
            return zub::Error::invalid_data(fmt::format("the file it links to ({}) was not restored", zub::display_text(e->link)));
          if (!output) return zub::ok();
          return make(*e, [&](const std::string& path) -> zub::Result<void> {
            ZUB_TRY(absent(path));
            ZUB_TRY(os.link(target->second, path));
            renamed.insert(folder_of(e->name));
            return zub::ok();
          });
        }
        if (!output) return zub::ok();
        return make(*e, [&](const std::string& path) -> zub::Result<void> {
          ZUB_TRY(absent(path));
          ZUB_TRY(os.symlink(e->link, path));
          renamed.insert(folder_of(e->name));
          return zub::ok();
        });
      };
      if (auto r = step(); !r.ok()) {
        if (output && ends_the_run(r.error())) return stopping(std::move(r).take_error(), *e);
        entry_failed(*e, r.error());
      }
      stream.progress(++done, total);
    }
  }

  if (output) {
    std::erase_if(created_folders, [&](std::size_t i) { return !folder_made[i]; });
    std::stable_sort(created_folders.begin(), created_folders.end(), [&](std::size_t a, std::size_t b) {
      const auto depth = [&](std::size_t i) { return std::count(entries[i]->name.begin(), entries[i]->name.end(), '/'); };
      return depth(a) > depth(b);
    });
    for (const std::size_t i : created_folders) {
      const format::FileEntry* e = entries[i];
      const std::string path = ZUB_TRY(safe_join(*output, e->name));
      // through the folder itself, never through a link put in its place
      auto dir = zub::platform::File::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (!dir.ok()) continue;
      zub::Result<void> set = zub::ok();
      if (e->mtime >= 1) {
        const struct timespec times[2] = {{0, UTIME_OMIT}, {e->mtime, static_cast<long>(e->nanos)}};
        set = os.futimens(dir.value().fd(), times);
      }
      if (set.ok() && e->mode != format::kNoMode) set = os.fchmod(dir.value().fd(), e->mode & 0777);
      if (!set.ok()) return std::move(set).take_error().context(zub::display_text(e->name));
    }

    // every new name is durable before the run reports success
    for (const auto& f : made->made()) renamed.insert(folder_of(f));
    std::vector<std::string> folders;
    folders.reserve(renamed.size() + 1);
    for (const auto& f : renamed) folders.push_back(f.empty() ? *output : *output + "/" + f);
    if (new_root && os.lstat(*output).ok()) {
      std::string_view root(*output);
      while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
      const std::string parent = folder_of(root);
      folders.push_back(!parent.empty() ? parent : root.front() == '/' ? "/" : ".");
    }
    ZUB_TRY(sync_folders(folders, publishers));
  }
  return counts;
}

}  // namespace pack
