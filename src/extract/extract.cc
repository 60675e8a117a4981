#include "extract/extract.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <set>
#include <chrono>
#include <deque>
#include <future>
#include <memory>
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

void progress(std::uint64_t done, std::uint64_t total) { err_out(fmt::format("\r  file {}/{}", done, total)); }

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
std::string folder_of(std::string_view name) {
  const auto slash = name.rfind('/');
  return std::string(slash == std::string_view::npos ? std::string_view() : name.substr(0, slash));
}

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
                                          const std::unordered_map<std::string, std::string>& restored) {
  for (std::size_t slash = name.find('/'); slash != std::string_view::npos; slash = name.find('/', slash + 1)) {
    const std::string parent(name.substr(0, slash));
    if (restored.count(parent))
      return zub::Error::invalid_data("output parent is not a real directory").context(zub::display_text(root + "/" + parent));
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

// Undoes a file's transform, passes the rebuilt bytes to `sink` in one piece
// and checks them. Touches nothing but its arguments: runs on any thread.
zub::Result<std::optional<std::string>> restore_file(const format::FileEntry& entry, zub::Bytes stored,
                                                     const Sink& sink) {
  auto rebuilt = transform::restore(entry.transform, stored, entry.size);
  if (!rebuilt.ok()) return std::optional<std::string>(failure(entry, rebuilt.error().message()));
  zub::Bytes().swap(stored);
  const format::Digest digest = zub::blake3::hash(rebuilt.value());
  ZUB_TRY(sink(rebuilt.value()));
  return checked(entry, rebuilt.value().size(), digest);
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
  const auto entry_failed = [&](const format::FileEntry& e, const zub::Error& why) {
    err_out(fmt::format("\nFAILED: {}: {}\n", zub::display_text(e.name), reason(why, output, e.name)));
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
  std::optional<StagingAhead> ahead;
  if (output) ahead.emplace(*made, entries, [&](std::size_t i) { return refusal(i).has_value(); }, staging_threads());
  // folders (relative) that got a new name: each is synchronised once, at the end
  std::set<std::string> renamed;
  const bool new_root = output && !os.lstat(*output).ok();

  // archive path -> final output path (empty for `t`) of every file that passed
  std::unordered_map<std::string, std::string> restored;
  // made once the root exists, before the first output's bytes are written
  std::unique_ptr<OutputPublisher> publisher;
  const std::size_t publishers = publish_threads();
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
    std::future<zub::Result<std::optional<std::string>>> job;        // on a worker
  };
  std::deque<std::unique_ptr<InFlight>> flight;
  std::unordered_set<std::string> flying;  // their names
  std::optional<zub::TaskPool> workers;
  if (threads > 1) workers.emplace(threads);
  const std::size_t most_in_flight = 4 * std::max<std::size_t>(threads, 1);
  DecodeBudget& budget = feed.budget();

  // Takes the outcome of the oldest file on its way.
  const auto retire = [&]() -> zub::Result<void> {
    std::unique_ptr<InFlight> f = std::move(flight.front());
    flight.pop_front();
    const format::FileEntry* e = f->entry;
    flying.erase(e->name);
    if (!f->outcome) {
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
      err_out(fmt::format("\n{}\n", *outcome));
      ++counts.failed;
      if (f->pending) {
        f->pending.reset();  // removes the staging file: nothing at the output path
        made->fail(std::move(f->missing));
      }
    } else {
      std::string final_path;
      if (f->pending) {
        final_path = f->pending->target();
        publisher->submit(std::move(*f->pending), e);
        f->pending.reset();
        renamed.insert(folder_of(e->name));
        made->done(std::move(f->missing));
      }
      restored[e->name] = final_path;
    }
    progress(++done, total);
    return zub::ok();
  };
  const auto ready = [](const InFlight& f) {
    return f.outcome || f.job.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  };

  for (std::size_t i = 0; i < entries.size(); ++i) {
    const format::FileEntry* e = entries[i];
    if (e->kind != format::kRegular) continue;
    if (publisher) {
      if (auto failed = publisher->failed()) return *failed;
    }
    // a file on its way whose name is a folder of this one's is settled first
    for (std::size_t slash = e->name.find('/'); slash != std::string::npos; slash = e->name.find('/', slash + 1)) {
      while (flying.count(e->name.substr(0, slash))) ZUB_TRY(retire());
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
    const Sink sink = [raw](zub::ByteView bytes) -> zub::Result<void> {
      if (!raw->pending) return zub::ok();
      return raw->pending->writer()->write(bytes);
    };
    if (workers && e->transform != 0) {
      zub::Bytes stored;
      auto gathered = gather_stored(source, *e, feed, stored);
      if (!gathered.ok() || gathered.value() || refused) {
        f->outcome.emplace(std::move(gathered));  // nothing to rebuild
      } else {
        const std::uint64_t need = transform::restore_memory(e->transform, stored, e->size);
        for (;;) {
          if (budget.try_take(need)) break;
          if (flight.empty()) {  // alone, it goes on whatever its size
            budget.take(need);
            break;
          }
          ZUB_TRY(retire());
        }
        // The decoder's memory is gone when the restore returns (the stored form
        // and its working buffers die with it), so it is given back there rather
        // than when the file's turn to be published comes: a slow file at the
        // head would otherwise hold the budget of every finished file behind it.
        f->job = workers->submit([raw, sink, &budget, need, stored = std::move(stored)]() mutable
                                 -> zub::Result<std::optional<std::string>> {
          struct GiveBack {
            DecodeBudget& budget;
            std::uint64_t bytes;
            ~GiveBack() { budget.release(bytes); }
          } give_back{budget, need};
          try {
            return restore_file(*raw->entry, std::move(stored), sink);
          } catch (const std::bad_alloc&) {
            return zub::Error::other("out of memory while rebuilding a file");
          } catch (...) {
            return zub::Error::other("a file restorer stopped");
          }
        });
      }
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
      progress(++done, total);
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
