/*
 * Keeps per-repository state files in a local folder and encodes their small records. Files are
 * named "{kind}-{repository id hex}" under state_dir. write_state_file replaces a file by writing
 * a unique temp file, syncing it, renaming it over the target and syncing the parent folder, so a
 * reader sees the old bytes or the new bytes in full. read_state_file turns any read failure into
 * nothing. The decoders accept only exact sizes or well-formed text and return nothing otherwise.
 */
#include "backup/repo/local_state.h"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "util/platform.h"
#include "util/text.h"

namespace backup::repo {

namespace {

// 32 key-check bytes plus a u64 seq.
constexpr std::size_t REMEMBERED_BYTES = 40;
// A u64 seq followed by an i64 time.
constexpr std::size_t VERIFIED_BYTES = 16;

// With the pid in the name, this counter keeps temp names distinct across threads and processes.
std::atomic<std::uint64_t> next_temp{0};

// Creates missing parents first, recursively, and stops at the first folder that exists; EEXIST
// from a concurrent creator counts as success.
zub::Result<void> make_folders(const std::string& folder) {
  auto& p = zub::platform::current();
  if (folder.empty()) return zub::ok();
  if (p.stat(folder).ok()) return zub::ok();
  const auto slash = folder.find_last_of('/');
  // slash > 0 keeps an absolute path from recursing into an empty folder name.
  if (slash != std::string::npos && slash > 0) ZUB_TRY(make_folders(folder.substr(0, slash)));
  auto made = p.mkdir(folder, 0777);
  if (!made.ok() && made.error().os_code() != EEXIST) return made;
  return zub::ok();
}

// Accepts at most one sign; the magnitude may reach max + 1 only when negative, so
// "-9223372036854775808" parses and "9223372036854775808" does not.
std::optional<std::int64_t> parse_i64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
    if (text.empty() || text[0] == '+' || text[0] == '-') return std::nullopt;
  }
  const auto magnitude = zub::parse_u64(text);
  if (!magnitude) return std::nullopt;
  const auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (*magnitude > limit + 1) return std::nullopt;
    // The negation is done in unsigned arithmetic, which avoids overflow for the minimum value.
    return static_cast<std::int64_t>(0 - *magnitude);
  }
  if (*magnitude > limit) return std::nullopt;
  return static_cast<std::int64_t>(*magnitude);
}

}  // namespace

// ZUB_STATE_DIR wins over HOME; with neither set there is no state folder.
std::optional<std::string> state_dir() {
  auto& p = zub::platform::current();
  if (auto dir = p.getenv("ZUB_STATE_DIR")) return *dir;
  if (auto home = p.getenv("HOME")) return *home + "/.local/state/zub";
  return std::nullopt;
}

std::string state_file_path(const std::string& folder, std::string_view kind, const Id& repo_id) {
  const std::string name = fmt::format("{}-{}", kind, hex(repo_id));
  if (folder.empty()) return name;
  // Adds a slash only when the folder lacks a trailing one; an empty folder gives the bare name.
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

zub::Result<void> write_state_file(const std::string& path, zub::ByteView bytes) {
  auto& p = zub::platform::current();
  const auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) ZUB_TRY(make_folders(path.substr(0, slash)));
  const std::string temp = fmt::format("{}.tmp-{}-{}", path, p.pid(), next_temp.fetch_add(1));
  auto written = [&]() -> zub::Result<void> {
    // O_EXCL makes the open fail rather than reuse a leftover file with the same name.
    auto file = ZUB_TRY(zub::platform::File::open(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    ZUB_TRY(file.write_all(bytes));
    ZUB_TRY(file.sync());
    ZUB_TRY(file.close());
    ZUB_TRY(p.rename(temp, path));
    return zub::ok();
  }();
  // On any failed step the temp file is removed and the target keeps its old content.
  if (!written.ok()) {
    (void)p.unlink(temp);
    return written;
  }
  // the rename is durable only once the folder is
  return zub::platform::sync_parent(path);
}

std::optional<zub::Bytes> read_state_file(const std::string& path) {
  auto bytes = zub::platform::read_file(path);
  if (!bytes.ok()) return std::nullopt;
  return std::move(bytes).value();
}

// Any size but exactly 40 is rejected; the seq is read LE from offset 32.
std::optional<Remembered> decode_remembered(zub::ByteView bytes) {
  if (bytes.size() != REMEMBERED_BYTES) return std::nullopt;
  Remembered r;
  std::copy_n(bytes.begin(), 32, r.key_check.begin());
  r.seq = zub::load_le<std::uint64_t>(bytes.data() + 32);
  return r;
}

zub::Bytes encode_remembered(const Remembered& r) {
  zub::Bytes out(r.key_check.begin(), r.key_check.end());
  zub::put_le<std::uint64_t>(out, r.seq);
  return out;
}

// Exactly 16 bytes: seq at 0, time at 8, both LE.
std::optional<std::pair<std::uint64_t, std::int64_t>> decode_verified(zub::ByteView bytes) {
  if (bytes.size() != VERIFIED_BYTES) return std::nullopt;
  return std::pair{zub::load_le<std::uint64_t>(bytes.data()), zub::load_le<std::int64_t>(bytes.data() + 8)};
}

namespace drill {

// Splits the text on whitespace into at most five words and ignores anything after the fifth;
// fewer words, or a number that does not parse, give nothing.
std::optional<LastDrill> decode_last_drill(std::string_view text) {
  if (!zub::is_utf8(text)) return std::nullopt;
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size() && words.size() < 5) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    const std::size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  if (words.size() < 5) return std::nullopt;
  const auto seq = zub::parse_u64(words[0]);
  const auto time = parse_i64(words[1]);
  const auto files = zub::parse_u64(words[3]);
  const auto bytes = zub::parse_u64(words[4]);
  if (!seq || !time || !files || !bytes) return std::nullopt;
  return LastDrill{*seq, *time, words[2] == "full", *files, *bytes};
}

}  // namespace drill

}  // namespace backup::repo
