#include "backup/storage/local_storage.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string_view>

#include <fmt/format.h>

#include "util/text.h"

namespace backup::storage {

namespace {

using zub::ErrorKind;
using zub::platform::current;
using zub::platform::File;

// Where an object lives on disk.
struct Target {
  std::string path;    // the object's file
  std::string folder;  // the folder that holds it
  std::string base;    // the name's last piece
  std::size_t pieces = 0;
};

std::string join(const std::string& base, std::string_view piece) {
  if (base.empty()) return std::string(piece);
  if (base.back() == '/') return base + std::string(piece);
  std::string out = base;
  out += '/';
  out += piece;
  return out;
}

// The folder above `path`; "" stands for the working folder.
std::string parent_of(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string or_dot(const std::string& path) { return path.empty() ? "." : path; }

zub::Error unsafe_name(const std::string& name) {
  std::string shown;
  for (const char c : name) {
    if (c == '\0') shown += "\\0";
    else shown += c;
  }
  return zub::Error::invalid_input(fmt::format("unsafe object name {}", zub::utf8_lossy(shown)));
}

zub::Error missing(const std::string& name) { return zub::Error::not_found(fmt::format("{} is missing", name)); }

bool is_not_found(const zub::Error& e) { return e.kind() == ErrorKind::NotFound; }

// The non-empty pieces of a name, refusing those that would leave the root.
zub::Result<std::vector<std::string_view>> split_name(const std::string& name) {
  if (name.find('\0') != std::string::npos) return unsafe_name(name);
  std::vector<std::string_view> pieces;
  std::string_view rest(name);
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view piece = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (piece.empty()) continue;
    if (piece == "." || piece == "..") return unsafe_name(name);
    pieces.push_back(piece);
  }
  return pieces;
}

zub::Result<Target> target(const std::string& root, const std::string& name) {
  const auto pieces = ZUB_TRY(split_name(name));
  if (pieces.empty()) return unsafe_name(name);  // would address the root itself
  Target t;
  t.folder = root;
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) t.folder = join(t.folder, pieces[i]);
  t.base = std::string(pieces.back());
  t.path = join(t.folder, t.base);
  t.pieces = pieces.size();
  return t;
}

// mkdir -p that notes every folder it made, outermost first.
zub::Result<void> make_dir_all(const std::string& path, std::vector<std::string>& created) {
  auto& os = current();
  auto made = os.mkdir(or_dot(path), 0777);
  if (made.ok()) {
    created.push_back(path);
    return zub::ok();
  }
  if (made.error().kind() == ErrorKind::AlreadyExists) {
    const struct stat st = ZUB_TRY(os.stat(or_dot(path)));
    if (!S_ISDIR(st.st_mode)) return zub::Error::from_errno(ENOTDIR);
    return zub::ok();
  }
  const std::string parent = parent_of(path);
  if (made.error().os_code() != ENOENT || parent == path || path.empty()) return made;
  ZUB_TRY(make_dir_all(parent, created));
  made = os.mkdir(or_dot(path), 0777);
  if (made.ok()) created.push_back(path);
  else if (made.error().kind() != ErrorKind::AlreadyExists) return made;
  return zub::ok();
}

std::atomic<std::uint64_t> next_temp{0};

// Writes and synchronises a new temporary file in `tmp`; returns its path. A
// failure removes the file again, so a full disk is not kept full.
zub::Result<std::string> write_temp(const std::string& tmp, const std::string& base, zub::ByteView data) {
  auto& os = current();
  const std::string path = join(tmp, fmt::format("{}.{}.{}", base, os.pid(), next_temp.fetch_add(1)));
  File f = ZUB_TRY(File::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666));
  auto written = f.write_all(data);
  if (written.ok()) written = f.sync();
  if (written.ok()) written = f.close();
  if (!written.ok()) {
    (void)f.close();
    (void)os.unlink(path);
    return std::move(written).take_error();
  }
  return path;
}

// The rename or link is durable only once its folder is, and a new folder
// only once its parent is.
zub::Result<void> sync_folders(const std::string& folder, const std::vector<std::string>& created) {
  ZUB_TRY(sync_dir(folder));
  std::vector<std::string> synced{folder};
  for (auto it = created.rbegin(); it != created.rend(); ++it) {
    const std::string parent = parent_of(*it);
    if (std::find(synced.begin(), synced.end(), parent) != synced.end()) continue;
    ZUB_TRY(sync_dir(parent));
    synced.push_back(parent);
  }
  return zub::ok();
}

enum class Placing { replace, create_only };

// put and put_new: a complete, synchronised temporary file is renamed over the
// name or linked to it, so the name only ever holds a whole object.
zub::Result<void> store(const std::string& root, const std::string& name, zub::ByteView data, Placing how) {
  const Target t = ZUB_TRY(target(root, name));
  auto& os = current();
  const std::string tmp = join(root, "tmp");
  std::vector<std::string> created;
  for (int attempt = 0;; ++attempt) {
    ZUB_TRY(make_dir_all(tmp, created));
    const std::string temp = ZUB_TRY(write_temp(tmp, t.base, data));
    auto placed = make_dir_all(t.folder, created);
    if (placed.ok()) placed = how == Placing::replace ? os.rename(temp, t.path) : os.link(temp, t.path);
    if (!placed.ok()) {
      (void)os.unlink(temp);
      // ENOENT: the lock holder's clear_partial took the temporary file, or a
      // removal emptied the folder meanwhile; one fresh try
      if (attempt == 0 && placed.error().os_code() == ENOENT) continue;
      return placed;
    }
    if (how == Placing::create_only) (void)os.unlink(temp);
    break;
  }
  auto synced = sync_folders(t.folder, created);
  // a create-only write that failed leaves nothing behind: for locks/writer a
  // leftover would block every writer
  if (!synced.ok() && how == Placing::create_only) (void)os.unlink(t.path);
  return synced;
}

// Depth-first listing below `dir`, whose name relative to the root is `rel`.
// Entries that vanish while the walk runs (a write renaming its temporary file,
// a removal) are simply not listed.
zub::Result<void> walk(const std::string& dir, const std::string& rel, std::vector<ObjectInfo>& out) {
  auto& os = current();
  auto entries = os.list_dir(or_dot(dir));
  if (!entries.ok()) {
    if (is_not_found(entries.error()) && !rel.empty()) return zub::ok();
    return std::move(entries).take_error();
  }
  for (const auto& e : entries.value()) {
    const std::string path = join(dir, e.name);
    auto st = os.lstat(path);
    if (!st.ok()) {
      if (is_not_found(st.error())) continue;
      return std::move(st).take_error();
    }
    const std::string lossy = zub::utf8_lossy(e.name);
    const std::string name = rel.empty() ? lossy : rel + "/" + lossy;
    if (S_ISDIR(st->st_mode)) {
      ZUB_TRY(walk(path, name, out));
      continue;
    }
    const std::int64_t seconds = st->st_mtim.tv_sec;
    out.push_back({name, static_cast<std::uint64_t>(st->st_size), seconds < 0 ? 0 : seconds, true});
  }
  return zub::ok();
}

}  // namespace

zub::Result<void> sync_dir(const std::string& path) {
  File d = ZUB_TRY(File::open(or_dot(path), O_RDONLY | O_DIRECTORY));
  ZUB_TRY(d.sync());
  return d.close();
}

LocalStorage::LocalStorage(std::string root) : root_(std::move(root)) {}

std::string LocalStorage::describe() { return zub::utf8_lossy(root_); }

zub::Result<zub::Bytes> LocalStorage::get(const std::string& name) {
  const Target t = ZUB_TRY(target(root_, name));
  auto data = zub::platform::read_file(t.path);
  if (!data.ok() && is_not_found(data.error())) return missing(name);
  return data;
}

zub::Result<zub::Bytes> LocalStorage::get_range(const std::string& name, std::uint64_t offset, std::uint32_t length) {
  const Target t = ZUB_TRY(target(root_, name));
  auto& os = current();
  const std::lock_guard lock(cache_mutex_);
  auto st = os.stat(t.path);
  if (!st.ok()) {
    if (is_not_found(st.error())) return missing(name);
    return std::move(st).take_error();
  }
  // a rename over the object gives a new inode: reopen rather than serve old bytes
  if (!cached_ || cached_->path != t.path || cached_->device != st->st_dev || cached_->inode != st->st_ino) {
    cached_.reset();
    auto f = File::open(t.path, O_RDONLY);
    if (!f.ok()) {
      if (is_not_found(f.error())) return missing(name);
      return std::move(f).take_error();
    }
    const struct stat opened = ZUB_TRY(f->stat());
    cached_.emplace(Cached{t.path, opened.st_dev, opened.st_ino, std::move(f.value())});
  }
  if (length == 0) return zub::Bytes{};
  // the size first: a range past the end must not reserve its length
  const struct stat now = ZUB_TRY(cached_->file.stat());
  const auto size = static_cast<std::uint64_t>(now.st_size < 0 ? 0 : now.st_size);
  if (offset > size || length > size - offset) return zub::Error::unexpected_eof("failed to fill whole buffer");
  zub::Bytes out(length);
  ZUB_TRY(cached_->file.read_exact_at(out, offset));
  return out;
}

zub::Result<void> LocalStorage::put(const std::string& name, zub::ByteView data) {
  return store(root_, name, data, Placing::replace);
}

zub::Result<void> LocalStorage::put_new(const std::string& name, zub::ByteView data) {
  return store(root_, name, data, Placing::create_only);
}

zub::Result<void> LocalStorage::remove(const std::string& name) {
  const Target t = ZUB_TRY(target(root_, name));
  auto& os = current();
  auto gone = os.unlink(t.path);
  if (!gone.ok()) {
    if (is_not_found(gone.error())) return zub::ok();
    return gone;
  }
  ZUB_TRY(sync_dir(t.folder));
  // a pack's two-character sub-folder goes with its last pack; top-level
  // folders (snapshots/, index/) stay. Counted in pieces, so "a//b" is "a/b".
  if (t.pieces >= 3) (void)os.rmdir(t.folder);
  return zub::ok();
}

zub::Result<std::vector<ObjectInfo>> LocalStorage::list(const std::string& prefix) {
  const auto pieces = ZUB_TRY(split_name(prefix));
  std::string start = root_;
  std::string rel;
  for (const auto piece : pieces) {
    start = join(start, piece);
    const std::string lossy = zub::utf8_lossy(piece);
    rel = rel.empty() ? lossy : rel + "/" + lossy;
  }
  std::vector<ObjectInfo> out;
  const auto st = current().stat(or_dot(start));
  if (!st.ok() || !S_ISDIR(st->st_mode)) return out;
  ZUB_TRY(walk(start, rel, out));
  std::erase_if(out, [&](const ObjectInfo& o) { return o.name.compare(0, prefix.size(), prefix) != 0; });
  return out;
}

zub::Result<void> LocalStorage::clear_partial() {
  auto& os = current();
  const std::string tmp = join(root_, "tmp");
  auto entries = os.list_dir(tmp);
  if (!entries.ok()) return zub::ok();
  // only files go: a sub-folder someone made in tmp stays
  for (const auto& e : entries.value()) (void)os.unlink(join(tmp, e.name));
  return zub::ok();
}

}  // namespace backup::storage
