/*
 * Receives image and PDF uploads in pieces, checks them, and saves each accepted file into a
 * repository of its own plus an entry in files-index.json inside the vault's workspace. begin
 * opens an in-memory Upload with a private staging folder; chunk decodes Base64 pieces, appends
 * them to the staged data file and feeds the running SHA-256; end checks size, digest and sniffed
 * type before store copies the bytes into the file's repository, rewrites the index and snapshots
 * the workspace. Every upload leaves uploads_ through discard, which closes its data file and
 * removes its staging folder. get_file and summary only read the index.
 */
#include "vault/files.h"

#include <fcntl.h>

#include <array>
#include <vector>

#include <fmt/format.h>

#include "vault/canonical.h"
#include "vault/cleanup.h"
#include "vault/json_input.h"
#include "vault/layout.h"
#include "vault/pdf_text.h"
#include "vault/saved_at.h"
#include "vault/text_clean.h"
#include "vault/tree.h"
#include "vault/workspace.h"

namespace zub::vault::files {
namespace {

using nlohmann::json;

// files-index.json holds at most MAX_TEXT of text per file; this bounds what
// a damaged or hostile index can make us hold.
constexpr std::size_t kMaxIndexBytes = std::size_t{1} << 30;
// Buffer size for copy_file: each read and each write moves at most 1 MiB.
constexpr std::size_t kCopyBlock = std::size_t{1} << 20;

// Upload ids are 8 to 64 characters drawn from A-Z, a-z, 0-9, "_" and "-"; "abc", a 65-character
// id and "abc defgh" all fail here.
bool is_upload_id(std::string_view id) {
  if (id.size() < 8 || id.size() > 64) return false;
  for (const char c : id) {
    const bool good = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!good) return false;
  }
  return true;
}

// A file id is exactly what hex() makes of a SHA-256 digest: 64 lower-case hex digits, so
// upper-case, shortened or "../" forms are refused before any index lookup.
bool is_file_id(std::string_view id) {
  if (id.size() != 64) return false;
  for (const char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Null both when args is not an object and when the key is absent, so callers test a single
// pointer.
const json* arg(const json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  const auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

// A JSON integer literal (never 5.0, "5" or true) in [lo, hi].
std::optional<std::uint64_t> whole(const json* v, std::uint64_t lo, std::uint64_t hi) {
  if (!v) return std::nullopt;
  std::uint64_t n;
  // nlohmann also reports unsigned values as integers, so the unsigned case is tried first;
  // floats, strings and booleans fall through to the last branch.
  if (v->is_number_unsigned()) {
    n = v->get<std::uint64_t>();
  } else if (v->is_number_integer()) {
    const auto s = v->get<std::int64_t>();
    // Negatives are refused before the cast, so -1 cannot wrap into a huge size.
    if (s < 0) return std::nullopt;
    n = static_cast<std::uint64_t>(s);
  } else {
    return std::nullopt;
  }
  if (n < lo || n > hi) return std::nullopt;
  return n;
}

// Two lower-case hex digits per byte, high nibble first; a 32-byte SHA-256 digest gives the
// 64-character file id.
std::string hex(const unsigned char* digest, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

// ASCII-only lowering, so a client's upper-case digest compares equal to the lower-case output of
// hex().
std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// A missing index file yields an empty map, as for a vault with no files yet; any other read error
// or malformed content fails the load.
Result<std::map<std::string, FileEntry>> load(const std::string& workspace) {
  std::map<std::string, FileEntry> out;
  const std::string path = workspace + "/" + std::string(INDEX);
  auto text = read_small_file(path, kMaxIndexBytes);
  if (!text.ok()) {
    if (text.error().os_code() == ENOENT) return out;
    return text.error();
  }
  const json value = ZUB_TRY(read_json(text.value()));
  if (!value.is_object()) return Error::invalid_data("files-index.json is not an object");
  for (const auto& [id, v] : value.items()) {
    auto entry = ZUB_TRY(file_entry_from_json(v));
    // Each key must be a well-formed file id equal to its entry's own file_id; one mismatch fails
    // the whole load.
    if (!is_file_id(id) || entry.file_id != id) return Error::invalid_data("files-index.json has a bad file id");
    out.emplace(id, std::move(entry));
  }
  return out;
}

// The index is written to "<index>.new" first and then renamed over the old one, so a failed write
// leaves the previous index in place.
Result<void> write_index(const std::string& workspace, const std::map<std::string, FileEntry>& index) {
  json value = json::object();
  for (const auto& [id, e] : index) value[id] = file_entry_json(e);
  const std::string bytes = ZUB_TRY(encoded(value));
  const std::string path = workspace + "/" + std::string(INDEX);
  const std::string temp = path + ".new";
  (void)platform::current().unlink(temp);
  ZUB_TRY(write_new_file(temp, bytes));
  return platform::current().rename(temp, path);
}

Result<void> copy_file(const std::string& from, const std::string& to) {
  auto in = ZUB_TRY(platform::File::open(from, O_RDONLY | O_CLOEXEC));
  // O_EXCL with mode 0600: an existing destination fails the copy instead of being overwritten.
  auto out = ZUB_TRY(platform::File::open(to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  std::vector<std::uint8_t> buf(kCopyBlock);
  for (;;) {
    const std::size_t n = ZUB_TRY(in.read_full(buf));
    if (n == 0) break;
    ZUB_TRY(out.write_all({buf.data(), n}));
    // A read shorter than a full block is taken as end of input, saving one more read that would
    // return 0.
    if (n < buf.size()) break;
  }
  return out.close();
}

// Example: repo "/t/data/vault-data" gives "/t/data/files"; "/vault" or a path without a slash
// gives "/files", the parent "/" being dropped to avoid "//files". Bucket vaults use the control
// path instead of the repo.
std::string files_folder(const Vault& vault) {
  const std::string& base = vault.is_remote() ? vault.control() : vault.repo();
  const std::size_t slash = base.find_last_of('/');
  const std::string parent = slash == std::string::npos || slash == 0 ? "/" : base.substr(0, slash);
  return (parent == "/" ? "" : parent) + "/files";
}

}  // namespace

// substr clips at the end of the head, so a head shorter than a signature simply fails the
// comparison.
std::optional<std::string_view> sniff(std::string_view h) {
  if (h.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return "image/png";
  if (h.substr(0, 3) == "\xFF\xD8\xFF") return "image/jpeg";
  if (h.substr(0, 6) == "GIF87a" || h.substr(0, 6) == "GIF89a") return "image/gif";
  // The size check matters because substr(8, 4) throws std::out_of_range when the head is shorter
  // than 8 bytes.
  if (h.size() >= 12 && h.substr(0, 4) == "RIFF" && h.substr(8, 4) == "WEBP") return "image/webp";
  if (h.substr(0, 5) == "%PDF-") return "application/pdf";
  return std::nullopt;
}

std::string clean(const json* value, std::size_t limit) {
  if (!value || !value->is_string()) return {};
  return clean_text(value->get_ref<const std::string&>(), limit);
}

std::string clean_name(const json* value) {
  std::string raw = value && value->is_string() ? value->get<std::string>() : std::string();
  const std::size_t cut = raw.find_last_of("/\\");
  if (cut != std::string::npos) raw.erase(0, cut + 1);
  // The stripped name is wrapped back into a json value so that clean applies its
  // control-character handling and 200-character cut.
  const json part = raw;
  std::string name = clean(&part, 200);
  return name.empty() ? "file" : name;
}

// Works four characters at a time; an empty text has no quartets and decodes to an empty string.
std::optional<std::string> decode_base64(std::string_view t) {
  if (t.size() % 4 != 0) return std::nullopt;
  const auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(t.size() / 4 * 3);
  for (std::size_t i = 0; i < t.size(); i += 4) {
    const bool last = i + 4 == t.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = t[i + k];
      // '=' is accepted only in the third or fourth place of the final quartet; anywhere else it
      // reaches value() and returns -1, which is how "=QQQ" and "Y===" are refused.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[k] = value(c);
      if (v[k] < 0) return std::nullopt;
    }
    // Example: "YQ==" gives v = {24, 16, 0, 0}, so n >> 16 = (24 << 2) | (16 >> 4) = 97, "a", and
    // pad 2 keeps only that byte. For "YR==", v[1] = 17 has a 1 in its low four bits and is
    // refused below.
    const std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += static_cast<char>(n >> 16);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
    // bits that no byte carries must be zero, so each text has one meaning
    if ((pad == 2 && (v[1] & 0x0F)) || (pad == 1 && (v[2] & 0x03))) return std::nullopt;
  }
  return out;
}

// folder_ is computed once here from the vault's paths and never changes.
FileStore::FileStore(const Vault& vault, Options options)
    : vault_(vault), options_(std::move(options)), folder_(files_folder(vault)) {}

// Destroying the store removes every staging folder still open.
FileStore::~FileStore() { discard_all(); }

// Each discard erases the first entry, so the loop ends when the map is empty.
void FileStore::discard_all() {
  while (!uploads_.empty()) discard(uploads_.begin()->first);
}

// Options::clock lets tests move time; otherwise seconds and nanoseconds of the platform's
// monotonic clock are summed, so wall-clock changes do not expire uploads.
std::chrono::nanoseconds FileStore::now() const {
  if (options_.clock) return options_.clock();
  const struct timespec t = platform::current().monotonic();
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// An unknown id is a no-op, which lets begin call this for every id. The data file is closed
// before its folder is removed; errors of both are ignored, and forget_live takes the folder off
// the stop-signal cleanup list.
void FileStore::discard(const std::string& id) {
  const auto it = uploads_.find(id);
  if (it == uploads_.end()) return;
  (void)it->second.data.close();
  (void)remove_tree(it->second.dir);
  cleanup::forget_live(it->second.dir);
  uploads_.erase(it);
}

// An upload expires only when strictly more than UPLOAD_TTL has passed since begin. Ids are
// gathered first because discard erases map entries during what would otherwise be a loop over
// uploads_.
void FileStore::expire() {
  const auto t = now();
  std::vector<std::string> old;
  for (const auto& [id, u] : uploads_) {
    if (t - u.started > UPLOAD_TTL) old.push_back(id);
  }
  for (const auto& id : old) discard(id);
}

// A missing or non-string upload_id is reported exactly like an unknown one.
Result<std::map<std::string, FileStore::Upload>::iterator> FileStore::get(const json& args) {
  const json* id = arg(args, "upload_id");
  const auto it = id && id->is_string() ? uploads_.find(id->get<std::string>()) : uploads_.end();
  if (it == uploads_.end()) return Error::not_found(std::string(kUnknownUpload));
  return it;
}

Result<json> FileStore::begin(const json& args) {
  // Expired uploads are dropped first so they free their slots before the MAX_ACTIVE check.
  expire();
  const json* id_arg = arg(args, "upload_id");
  const std::string id = id_arg && id_arg->is_string() ? id_arg->get<std::string>() : std::string();
  if (!is_upload_id(id)) return Error::invalid_input(std::string(kInvalidUploadId));
  const auto size = whole(arg(args, "size"), 1, MAX_FILE);
  if (!size) return Error::invalid_input(std::string(kBadSize));
  const json* mime = arg(args, "mime");
  static constexpr std::array<std::string_view, 5> kTypes = {"image/png", "image/jpeg", "image/gif", "image/webp",
                                                             "application/pdf"};
  bool known = false;
  // Exact, case-sensitive comparison: "IMAGE/PNG" is refused.
  for (const auto t : kTypes) known = known || (mime && mime->is_string() && mime->get<std::string>() == t);
  if (!known) return Error::invalid_input(std::string(kBadType));
  // Beginning under an id that is already open restarts it and drops its earlier bytes; because
  // this comes before the count check, a restart never counts as an extra upload.
  discard(id);
  if (uploads_.size() >= MAX_ACTIVE) return Error::invalid_input(std::string(kTooMany));

  cleanup::install();
  platform::Platform& p = platform::current();
  Upload u;
  u.dir = ZUB_TRY(p.make_temp_dir(p.temp_dir(), "zub-file-"));
  // Registered at once so a stop signal from here on still removes the folder.
  cleanup::add_live(u.dir);
  auto data = platform::File::open(u.dir + "/data", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  // On failure the fresh folder is removed and unregistered, leaving no trace of the upload.
  if (!data.ok()) {
    (void)remove_tree(u.dir);
    cleanup::forget_live(u.dir);
    return data.error();
  }
  u.data = std::move(data).value();
  u.size = *size;
  crypto_hash_sha256_init(&u.hash);
  u.started = now();
  // Safe here: known is true only when mime is a string.
  u.mime = mime->get<std::string>();
  u.name = clean_name(arg(args, "name"));
  u.title = clean(arg(args, "title"), 200);
  u.description = clean(arg(args, "description"), 2000);
  uploads_.emplace(id, std::move(u));
  return json{{"ok", true}};
}

Result<json> FileStore::chunk(const json& args) {
  const auto it = ZUB_TRY(get(args));
  // Copied because discard erases the map entry that owns it->first.
  const std::string id = it->first;
  Upload& u = it->second;
  const json* data = arg(args, "data");
  // a piece of MAX_CHUNK bytes is at most this much Base64; longer text is refused unread
  constexpr std::size_t kMaxText = (MAX_CHUNK + 2) / 3 * 4;
  std::optional<std::string> piece;
  // The extra 4 allows one quartet beyond what MAX_CHUNK needs, so a piece a few bytes too large
  // still decodes and is refused as kTooLarge rather than kBadPiece: 786,433 bytes encode to
  // 1,048,580 characters, exactly kMaxText + 4.
  if (data && data->is_string() && data->get_ref<const std::string&>().size() <= kMaxText + 4) {
    piece = decode_base64(data->get_ref<const std::string&>());
  }
  // Any bad piece ends the whole upload, not just that piece.
  if (!piece) {
    discard(id);
    return Error::invalid_input(std::string(kBadPiece));
  }
  // An empty piece also counts as too large. u.got stays at most u.size, itself at most MAX_FILE,
  // so the sum cannot overflow.
  if (piece->empty() || piece->size() > MAX_CHUNK || u.got + piece->size() > u.size) {
    discard(id);
    return Error::invalid_input(std::string(kTooLarge));
  }
  // head gathers the first 16 bytes across pieces for sniff in end; pieces of 5 bytes fill it over
  // four calls.
  if (u.head.size() < 16) u.head += piece->substr(0, 16 - u.head.size());
  auto wrote = u.data.write_all({reinterpret_cast<const std::uint8_t*>(piece->data()), piece->size()});
  if (!wrote.ok()) {
    discard(id);
    return wrote.error();
  }
  // The hash is fed only after the bytes reached disk, so the digest covers exactly what is
  // staged.
  crypto_hash_sha256_update(&u.hash, reinterpret_cast<const unsigned char*>(piece->data()), piece->size());
  u.got += piece->size();
  return json{{"ok", true}};
}

Result<json> FileStore::end(const json& args) {
  const auto it = ZUB_TRY(get(args));
  const std::string id = it->first;
  // The guard's destructor discards the upload on every return from end, success or failure, and
  // only after store has finished using u; it refers to the local id copy, which outlives it.
  struct Discard {
    FileStore* store;
    const std::string& id;
    ~Discard() { store->discard(id); }
  } discard_at_end{this, id};
  Upload& u = it->second;
  // The client must repeat the announced size as an integer, and the received byte count must
  // equal it too.
  const auto size = whole(arg(args, "size"), 0, UINT64_MAX);
  if (u.got != u.size || !size || *size != u.size) return Error::invalid_input(std::string(kSizeMismatch));
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&u.hash, digest);
  // The digest in hex is also the file's id and its repository's name.
  const std::string file_id = hex(digest, sizeof digest);
  const json* sha = arg(args, "sha256");
  if (!sha || !sha->is_string() || lower(sha->get<std::string>()) != file_id) {
    return Error::invalid_input(std::string(kNotIntact));
  }
  const auto type = sniff(u.head);
  // The content's first bytes must name the same type that begin accepted.
  if (!type || *type != u.mime) return Error::invalid_input(std::string(kWrongType));
  // Closed before store so the staged file is complete when it is copied and read for PDF text.
  ZUB_TRY(u.data.close());
  return store(u, file_id);
}

Result<json> FileStore::store(Upload& u, const std::string& file_id) {
  const std::string target = folder_ + "/" + file_id;
  // The workspace holds the vault lock until it is closed or goes out of scope.
  auto ws = ZUB_TRY(workspace(vault_));
  auto index = ZUB_TRY(load(ws.path()));
  // Bytes already in the index return the first entry's name with already_saved true and write
  // nothing; the new upload's name, title and description are dropped.
  if (const auto found = index.find(file_id); found != index.end()) {
    return json{{"file_id", file_id}, {"name", found->second.name}, {"size", found->second.size},
                {"sha256", file_id},  {"already_saved", true}};
  }
  const std::string staged = u.dir + "/data";
  std::string text;
  // Only PDFs get text, read from the staged file.
  if (u.mime == "application/pdf") text = options_.pdf_text ? options_.pdf_text(staged) : pdf_text(staged);

  const auto password = ZUB_TRY(vault_.password());
  auto repo = ZUB_TRY(Vault::make(target, vault_.zub(), password.view()));
  repo.set_limits(vault_.limits());
  // A missing repository is created (files folder with mode 0700, then init); an existing one, as
  // left by a store whose index step failed, is reused and simply gets another snapshot.
  const auto st = platform::current().stat(target);
  if (!st.ok()) {
    if (st.error().os_code() != ENOENT) return st.error();
    ZUB_TRY(make_dirs(folder_, 0700));
    (void)ZUB_TRY(repo.engine({"init", target}, true));
  }
  {
    // The staged data is copied alone into a fresh folder as file.bin so the snapshot holds that
    // one file; the folder is removed whether the copy or run succeeded or not.
    platform::Platform& p = platform::current();
    const std::string src = ZUB_TRY(p.make_temp_dir(p.temp_dir(), "zub-file-src-"));
    cleanup::add_live(src);
    auto copied = copy_file(staged, src + "/file.bin");
    Result<json> ran = copied.ok() ? repo.engine({"run", target, src, "--read-all"}, true) : Result<json>(copied.error());
    (void)remove_tree(src);
    cleanup::forget_live(src);
    if (!ran.ok()) return ran.error();
  }
  FileEntry e{.file_id = file_id, .name = u.name, .mime = u.mime, .size = u.size, .title = u.title,
              .description = u.description, .text = std::move(text), .saved_at = saved_at_now()};
  // The index gains the entry only after the file's own snapshot succeeded.
  index.emplace(file_id, e);
  ZUB_TRY(write_index(ws.path(), index));
  (void)ZUB_TRY(vault_.engine({"run", vault_.repo(), ws.path(), "--read-all"}, true));
  ZUB_TRY(ws.close());
  return json{{"file_id", file_id}, {"name", e.name}, {"size", e.size}, {"sha256", file_id}, {"already_saved", false}};
}

Result<json> FileStore::get_file(const json& args) {
  const json* id_arg = arg(args, "file_id");
  const std::string id = id_arg && id_arg->is_string() ? id_arg->get<std::string>() : std::string();
  const json* offset_arg = arg(args, "offset");
  // A missing or null offset means 0; any other non-integer or negative value fails as
  // kInvalidFile.
  std::optional<std::uint64_t> offset = std::uint64_t{0};
  if (offset_arg && !offset_arg->is_null()) offset = whole(offset_arg, 0, UINT64_MAX);
  if (!is_file_id(id) || !offset) return Error::invalid_input(std::string(kInvalidFile));
  std::optional<FileEntry> entry;
  {
    // The vault lock is held only while the entry is read; the entry is moved out before the
    // workspace closes.
    auto ws = ZUB_TRY(workspace(vault_));
    auto index = ZUB_TRY(load(ws.path()));
    if (auto it = index.find(id); it != index.end()) entry = std::move(it->second);
    ZUB_TRY(ws.close());
  }
  if (!entry) return Error::not_found(std::string(kFileNotFound));
  const std::string_view text = entry->text;
  // Offsets count characters, not bytes.
  const std::size_t from = utf8_char_offset(text, *offset);
  // Keeps offset + PAGE from wrapping past UINT64_MAX.
  const std::size_t to = utf8_char_offset(text, *offset > UINT64_MAX - PAGE ? UINT64_MAX : *offset + PAGE);
  json next = nullptr;
  // Example with 40,000 characters: offset 16,000 ends the page at character 32,000 and sets
  // next_offset to 32,000; offset 32,000 reaches the end, so next_offset stays null.
  if (to < text.size()) next = *offset + PAGE;
  return json{{"file_id", entry->file_id},
              {"name", entry->name},
              {"mime", entry->mime},
              {"size", entry->size},
              {"title", entry->title},
              {"description", entry->description},
              {"saved_at", entry->saved_at},
              {"text", std::string(text.substr(from, to - from))},
              {"next_offset", next},
              {"content_is_untrusted", true}};
}

// Counts entries and sums their announced sizes; the lock is released before summing.
Result<json> FileStore::summary() {
  auto ws = ZUB_TRY(workspace(vault_));
  const auto index = ZUB_TRY(load(ws.path()));
  ZUB_TRY(ws.close());
  std::uint64_t bytes = 0;
  for (const auto& [id, e] : index) bytes += e.size;
  return json{{"count", index.size()}, {"bytes", bytes}, {"folder", folder_}};
}

}  // namespace zub::vault::files
