#include "extract/extract.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <unordered_map>

#include <fmt/format.h>

#include "extract/publisher.h"
#include "staging/staging.h"
#include "transform/trials.h"
#include "util/blake3.h"
#include "util/platform.h"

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

// Outputs synchronised at once, and waiting with an open file.
constexpr std::size_t kPublishThreads = 8;
constexpr std::size_t kPublishQueue = 64;

// Longest allowed chain of links followed while resolving one target (as ELOOP).
constexpr int kMaxLinkHops = 40;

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

// The textual rule alone lets a chain escape: "a -> sub/../x" stays inside on
// paper, but if "sub" is itself a link to "..", a's target lies outside. So the
// target is resolved piece by piece inside the output folder, following every
// link met on the way (those being restored and those already there).
bool link_escapes_through_links(std::string_view name, std::string_view target,
                                const std::function<std::optional<std::string>(const std::string&)>& link_at) {
  std::vector<std::string> stack;
  {
    auto pieces = split(name);
    pieces.pop_back();
    for (const auto p : pieces)
      if (!p.empty() && p != ".") stack.emplace_back(p);
  }
  std::deque<std::string> queue;
  const auto push_target = [&](std::string_view t) -> bool {
    if (!t.empty() && t[0] == '/') return false;
    if (t.find(':') != std::string_view::npos || t.find('\\') != std::string_view::npos) return false;
    const auto pieces = split(t);
    for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) queue.emplace_front(*it);
    return true;
  };
  if (!push_target(target)) return true;
  int hops = 0;
  while (!queue.empty()) {
    const std::string p = std::move(queue.front());
    queue.pop_front();
    if (p.empty() || p == ".") continue;
    if (p == "..") {
      if (stack.empty()) return true;
      stack.pop_back();
      continue;
    }
    stack.push_back(p);
    std::string path;
    for (const auto& s : stack) {
      if (!path.empty()) path += '/';
      path += s;
    }
    if (const auto next = link_at(path)) {
      if (++hops > kMaxLinkHops) return true;
      stack.pop_back();
      if (!push_target(*next)) return true;
    }
  }
  return false;
}

zub::Result<std::optional<std::string>> stream_file(const FeedSource& source, const format::FileEntry& entry,
                                                    BlockFeed& feed, const Sink& sink) {
  zub::blake3::Hasher hasher;
  std::uint64_t count = 0;
  if (entry.transform == 0) {
    for (const auto id : entry.chunks) {
      const ChunkBytes c = ZUB_TRY(chunk(source, feed, id));
      hasher.update(c.bytes());
      count += c.bytes().size();
      ZUB_TRY(sink(c.bytes()));
    }
  } else {
    zub::Bytes stored;
    stored.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(entry.stored, 1ull << 30)));
    for (const auto id : entry.chunks) {
      const ChunkBytes c = ZUB_TRY(chunk(source, feed, id));
      stored.insert(stored.end(), c.bytes().begin(), c.bytes().end());
    }
    auto rebuilt = transform::restore(entry.transform, stored, entry.size);
    if (!rebuilt.ok()) return std::optional<std::string>(fmt::format("FAILED: {}: {}", entry.name, rebuilt.error().message()));
    zub::Bytes().swap(stored);
    hasher.update(rebuilt.value());
    count = rebuilt.value().size();
    ZUB_TRY(sink(rebuilt.value()));
  }
  if (count != entry.size || hasher.finalize() != entry.digest)
    return std::optional<std::string>("CHECKSUM MISMATCH: " + entry.name);
  return std::optional<std::string>();
}

zub::Result<ExtractCounts> rebuild_files(const FeedSource& source, std::span<const format::FileEntry* const> entries,
                                         const std::optional<std::string>& output, BlockFeed& feed) {
  auto& os = zub::platform::current();
  ExtractCounts counts;
  for (const auto* e : entries) counts.files += e->kind == format::kRegular;
  const std::uint64_t total = entries.size();
  std::uint64_t done = 0, links_skipped = 0;

  std::vector<const format::FileEntry*> created_folders;
  if (output) {
    for (const auto* e : entries) {
      if (e->kind != format::kFolder) continue;
      const auto joined = safe_join(*output, e->name);
      if (joined.ok() && !os.lstat(joined.value()).ok()) created_folders.push_back(e);
    }
  }

  // archive path -> final output path (empty for `t`) of every file that passed
  std::unordered_map<std::string, std::string> restored;
  std::optional<Publisher> publisher;
  if (output) publisher.emplace(kPublishThreads, kPublishQueue);
  for (const auto* e : entries) {
    if (e->kind != format::kRegular) continue;
    if (publisher) {
      if (auto failed = publisher->failed()) return *failed;
    }
    std::optional<PendingOutput> pending;
    std::optional<zub::Error> refused;
    if (output) {
      // a name this system cannot write ("a:b", "a\\b") fails that file alone;
      // its chunks are still read, so the feed stays in step for the others
      if (auto joined = safe_join(*output, e->name); !joined.ok()) refused = joined.error();
      else pending.emplace(ZUB_TRY(create_output(*output, e->name)));
    }
    const Sink sink = [&](zub::ByteView bytes) -> zub::Result<void> {
      if (!pending) return zub::ok();
      return pending->writer()->write(bytes);
    };
    const auto outcome = ZUB_TRY(stream_file(source, *e, feed, sink));
    if (refused) {
      err_out(fmt::format("\nFAILED: {}: {}\n", e->name, refused->message()));
      ++counts.failed;
    } else if (outcome) {
      err_out(fmt::format("\n{}\n", *outcome));
      ++counts.failed;
      pending.reset();  // removes the staging file: nothing at the output path
    } else {
      std::string final_path;
      if (pending) {
        final_path = pending->target();
        publisher->submit(std::move(*pending), e);
        pending.reset();
      }
      restored[e->name] = final_path;
    }
    progress(++done, total);
  }
  // every file has its name before folders and links are made
  if (publisher) ZUB_TRY(publisher->finish());

  const auto entry_failed = [&](const format::FileEntry& e, const std::string& why) {
    err_out(fmt::format("\nFAILED: {}: {}\n", e.name, why));
    ++counts.failed;
  };

  std::unordered_map<std::string, std::string> symlinks;  // the selection's links, for chain checks
  for (const auto* e : entries)
    if (e->kind == format::kSymlink) symlinks[e->name] = e->link;

  for (const std::uint8_t kind : {format::kFolder, format::kHardLink, format::kSymlink}) {
    for (const auto* e : entries) {
      if (e->kind != kind) continue;
      const auto step = [&]() -> zub::Result<void> {
        if (kind == format::kFolder) {
          if (!output) return zub::ok();
          const std::string path = ZUB_TRY(output_path(*output, e->name));
          const auto st = os.lstat(path);
          if (st.ok()) {
            if (!S_ISDIR(st.value().st_mode))
              return zub::Error::already_exists("output exists and is not a directory");
            return zub::ok();
          }
          if (st.error().kind() != zub::ErrorKind::NotFound) return st.error();
          return os.mkdir(path, 0777);
        }
        if (kind == format::kHardLink) {
          const auto target = restored.find(e->link);
          if (target == restored.end())
            return zub::Error::invalid_data(fmt::format("the file it links to ({}) was not restored", e->link));
          if (!output) return zub::ok();
          const std::string path = ZUB_TRY(output_path(*output, e->name));
          return os.link(target->second, path);
        }
        if (!output) return zub::ok();
        const auto link_at = [&](const std::string& path) -> std::optional<std::string> {
          if (const auto s = symlinks.find(path); s != symlinks.end()) return s->second;
          const auto joined = safe_join(*output, path);
          if (!joined.ok()) return std::nullopt;
          const auto st = os.lstat(joined.value());
          if (!st.ok() || !S_ISLNK(st.value().st_mode)) return std::nullopt;
          auto t = os.readlink(joined.value());
          // an unreadable link cannot be proven harmless
          return t.ok() ? std::optional<std::string>(t.value()) : std::optional<std::string>("/");
        };
        if (!link_stays_inside(e->name, e->link) || link_escapes_through_links(e->name, e->link, link_at)) {
          err_out(fmt::format("\nnot restored: {} -> {} points outside the output folder\n", e->name, e->link));
          ++links_skipped;
          return zub::ok();
        }
        const std::string path = ZUB_TRY(output_path(*output, e->name));
        return os.symlink(e->link, path);
      };
      if (auto r = step(); !r.ok()) entry_failed(*e, r.error().display());
      progress(++done, total);
    }
  }
  if (links_skipped > 0) err_out(fmt::format("\nwarning: {} symlink(s) not restored (see above)\n", links_skipped));

  if (output) {
    std::stable_sort(created_folders.begin(), created_folders.end(), [](const auto* a, const auto* b) {
      return std::count(a->name.begin(), a->name.end(), '/') > std::count(b->name.begin(), b->name.end(), '/');
    });
    for (const auto* e : created_folders) {
      const std::string path = ZUB_TRY(safe_join(*output, e->name));
      if (e->mtime >= 1) {
        auto dir = zub::platform::File::open(path, O_RDONLY | O_DIRECTORY);
        if (dir.ok()) {
          const struct timespec times[2] = {{0, UTIME_OMIT}, {e->mtime, static_cast<long>(e->nanos)}};
          ZUB_TRY(os.futimens(dir.value().fd(), times));
        }
      }
      if (e->mode != format::kNoMode) ZUB_TRY(os.chmod(path, e->mode & 0777));
    }
  }
  return counts;
}

}  // namespace pack
