/*
 * Finds the data folder and keeps the plan list in plans.json. Nothing is cached, so every call
 * goes back to the file. load_plans treats a missing file as an empty list and hands any other
 * text to parse_plans. save_plans writes the pretty form to plans.json.tmp, syncs it, renames it
 * over plans.json and syncs the folder. modify_plans holds one static mutex across a load, an edit
 * and a save, so read-modify-write cycles in one process run one at a time; find_plan reads
 * without that lock.
 */
#include "plans/store.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <mutex>

#include "plans/records_json.h"
#include "util/bytes.h"
#include "util/platform.h"

namespace plans {

namespace platform = zub::platform;
using zub::Result;

std::string join_path(const std::string& base, const std::string& name) {
  // An empty base gives the bare name, which then resolves against the working folder.
  if (base.empty()) return name;
  // No extra slash after a trailing one: "/" and "x" give "/x", not "//x".
  if (base.back() == '/') return base + name;
  return base + "/" + name;
}

// An empty HOME counts as unset and falls through to the account entry, as the AppDir test checks
// with HOME="".
std::string home_folder() {
  if (auto h = platform::current().getenv("HOME"); h && !h->empty()) return *h;
  // the account entry: the platform layer has no call for it
  struct passwd pw;
  struct passwd* found = nullptr;
  // getpwuid_r copies the entry's strings into this buffer; a non-zero return (ERANGE when it is
  // too small) or no entry gives an empty result.
  char buf[16384];
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir) return found->pw_dir;
  return {};
}

std::string app_dir() {
  // Any set value is used as it stands, even an empty one or one with "~"; only an unset variable
  // falls through to the home folder.
  if (auto d = platform::current().getenv("ZUB_APP_DIR")) return *d;
  const std::string home = home_folder();
  if (!home.empty()) return join_path(home, "Library/Application Support/zub-backup");
  return join_path(platform::current().temp_dir(), "zub-backup");
}

bool is_safe_plan_id(const std::string& id) {
  // The three-character literal includes the NUL, so an embedded NUL is caught too; "..." passes
  // because only "." and ".." are refused exactly.
  return !id.empty() && id != "." && id != ".." && id.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

Result<void> create_dirs(const std::string& path, mode_t mode) {
  if (path.empty()) return zub::ok();
  // Each pass tries the prefix before the next '/', then the whole path: "/a/b" tries "/a" then
  // "/a/b". Starting the search at pos + 1 skips a leading slash, so "/" itself is never created.
  std::size_t pos = 0;
  for (;;) {
    pos = path.find('/', pos + 1);
    const std::string part = path.substr(0, pos);
    if (!part.empty() && part != "/") {
      auto r = platform::current().mkdir(part, mode);
      // Only EEXIST is tolerated, and only after the existing entry is checked; any other mkdir
      // failure is returned as it is.
      if (!r.ok() && r.error().os_code() != EEXIST) return r;
      if (!r.ok()) {
        // an existing entry must be a folder (or lead to one)
        auto st = platform::current().stat(part);
        if (!st.ok()) return std::move(st).take_error();
        // A non-folder as the last component reports EEXIST and one in the middle reports ENOTDIR,
        // which gives "Not a directory (os error 20)" for a path under plans.json.
        if (!S_ISDIR(st->st_mode)) return zub::Error::from_errno(pos == std::string::npos ? EEXIST : ENOTDIR);
      }
    }
    if (pos == std::string::npos) return zub::ok();
  }
}

Result<std::vector<Plan>> load_plans() {
  auto bytes = platform::read_file(join_path(app_dir(), "plans.json"));
  if (!bytes.ok()) {
    // Only a missing file means an empty list; an empty file still goes to the parser and fails
    // there.
    if (bytes.error().os_code() == ENOENT) return std::vector<Plan>();
    return std::move(bytes).take_error();
  }
  return parse_plans(zub::as_text(*bytes));
}

Result<void> save_plans(const std::vector<Plan>& plans) {
  const std::string dir = app_dir();
  // The modes here and in the open below are reduced by the umask.
  ZUB_TRY(create_dirs(dir, 0777));
  // The temporary file sits in the same folder, so the rename replaces plans.json in one step.
  const std::string tmp = join_path(dir, "plans.json.tmp");
  const std::string text = pretty_json(plans);
  {
    platform::File f = ZUB_TRY(platform::File::open(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0666));
    ZUB_TRY(f.write_all(zub::as_bytes(text)));
    // synchronised before the rename: otherwise a crash can leave an empty list
    ZUB_TRY(f.sync());
    ZUB_TRY(f.close());
  }
  const std::string target = join_path(dir, "plans.json");
  // Until this rename succeeds, plans.json keeps its old contents; a leftover plans.json.tmp is
  // truncated by the next save.
  ZUB_TRY(platform::current().rename(tmp, target));
  // Syncing the parent folder makes the rename itself durable.
  return platform::sync_parent(target);
}

namespace {
std::mutex& plans_lock() {
  // A function-local static is built on first use, and C++ makes that first construction
  // thread-safe.
  static std::mutex m;
  return m;
}
}  // namespace

Result<void> modify_plans(const std::function<Result<void>(std::vector<Plan>&)>& change) {
  // The lock spans load, change and save, so two callers cannot both read the same list and have
  // one save overwrite the other's edit.
  std::lock_guard lock(plans_lock());
  std::vector<Plan> list = ZUB_TRY(load_plans());
  // A failed change returns here, before save_plans, so the file is not touched.
  ZUB_TRY(change(list));
  return save_plans(list);
}

// This read takes no lock; because saves replace the file by rename, a reader sees either the old
// list or the new one.
Result<Plan> find_plan(const std::string& id) {
  std::vector<Plan> list = ZUB_TRY(load_plans());
  for (auto& p : list) {
    // The first match wins, and later plans with the same id are never returned.
    if (p.id == id) return std::move(p);
  }
  return zub::Error::not_found("no backup plan " + id);
}

}  // namespace plans
