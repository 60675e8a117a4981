/*
 * Reads blobs back out of packs and walks snapshot trees on top of that. read_pack_range turns
 * storage errors into pack messages, and read_blob locates, opens, decodes and verifies one blob.
 * read_tree, list_tree and lookup build on read_blob with kind 2. Nothing is cached, so each tree
 * visited costs one range read.
 */
#include "backup/repo/blob_read.h"

#include <algorithm>

#include <fmt/format.h>

#include "backup/crypto/envelope.h"
#include "backup/crypto/hash.h"
#include "backup/repo/blob_payload.h"
#include "backup/repo/objects.h"
#include "staging/staging.h"

namespace backup::repo {

namespace {


// Comparing through string_view orders paths by character, so "a" < "a-c" < "a/b", because '-'
// sorts before '/'.
bool bytes_less(const std::string& a, const std::string& b) { return std::string_view(a).compare(b) < 0; }

}  // namespace

zub::Result<zub::Bytes> read_pack_range(storage::Storage& storage, const std::string& name, std::uint64_t offset,
                                        std::uint32_t length) {
  const auto slash = name.rfind('/');
  // Messages name the pack by the first 12 characters of its last path component.
  const std::string short_name = (slash == std::string::npos ? name : name.substr(slash + 1)).substr(0, 12);
  auto bytes = storage.get_range(name, offset, length);
  if (bytes.ok()) return bytes;
  switch (bytes.error().kind()) {
    // A range past the end of the pack counts as damage rather than as a storage failure.
    case zub::ErrorKind::UnexpectedEof:
      return damaged(fmt::format("pack {}", short_name));
    case zub::ErrorKind::NotFound:
      return zub::Error::not_found(fmt::format("pack {} is missing", short_name));
    default:
      return bytes;
  }
}

zub::Result<zub::Bytes> read_blob(const BlobSource& src, const Id& id, std::uint8_t kind) {
  const auto it = src.index.find(BlobKey{kind, id});
  if (it == src.index.end()) return zub::Error::not_found(fmt::format("blob {} is not in the index", short_hex(id)));
  const Location& loc = it->second;
  // The range is exactly the sealed bytes the index records for this (kind, id).
  const zub::Bytes sealed = ZUB_TRY(read_pack_range(src.storage, pack_path(loc.pack), loc.offset, loc.length));
  // Kind and id are the envelope's context, so an index entry that points at another blob's bytes,
  // or at a blob of another kind, fails here.
  auto opened = crypto::open(src.data_key, kind, id, sealed);
  if (!opened.ok())
    return zub::Error::invalid_data(
        fmt::format("pack {}: {}", short_hex(loc.pack), crypto::to_error(opened.error()).message()));
  // the opened payload is a SecretBytes: zeroed over its capacity when released
  crypto::SecretBytes payload = std::move(opened).value();
  auto content = decode_blob(zub::ByteView(payload.data(), payload.size()));
  // Swapping with an empty SecretBytes releases the opened payload right after decoding, before
  // the hash check.
  crypto::SecretBytes().swap(payload);
  if (!content.ok()) return content;
  // This proves the content hashes to the id under the id subkey. A blob sealed under a wrong id
  // opens but fails here.
  if (crypto::keyed_digest(src.id_key, *content) != id)
    return damaged(fmt::format("blob {} in pack {}", short_hex(id), short_hex(loc.pack)));
  return content;
}

zub::Result<std::vector<TreeEntry>> read_tree(const BlobSource& src, const Id& id) {
  const zub::Bytes record = ZUB_TRY(read_blob(src, id, 2));
  return decode_tree(record);
}

zub::Result<std::vector<std::pair<std::string, TreeEntry>>> list_tree(const BlobSource& src, const Id& root,
                                                                      const std::string& prefix) {
  // An explicit stack replaces recursion, and the sort below undoes the order it yields.
  std::vector<std::pair<std::string, Id>> stack{{prefix, root}};
  std::vector<std::pair<std::string, TreeEntry>> out;
  while (!stack.empty()) {
    auto [folder, tree] = std::move(stack.back());
    stack.pop_back();
    auto entries = ZUB_TRY(read_tree(src, tree));
    for (auto& e : entries) {
      std::string path = folder.empty() ? e.name : folder + "/" + e.name;
      // Every joined path, prefix included, is checked as a relative output path before it is kept
      // or descended into.
      ZUB_TRY(pack::safe_join("", path));
      // Only kind 1 entries are descended into, and each is still listed itself.
      if (e.kind == 1) stack.emplace_back(path, e.subtree);
      out.emplace_back(std::move(path), std::move(e));
    }
  }
  // Byte order puts a folder before its contents, and the stable sort keeps duplicate paths in the
  // order they were found.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return bytes_less(a.first, b.first); });
  return out;
}

zub::Result<std::optional<TreeEntry>> lookup(const BlobSource& src, const Id& root, std::string_view path) {
  Id tree = root;
  for (;;) {
    // Each step reads one tree and matches one component by exact name, so an empty component, as
    // in "d/" or "d//f", finds no entry with a non-empty name.
    const auto slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    auto entries = ZUB_TRY(read_tree(src, tree));
    auto it = std::find_if(entries.begin(), entries.end(), [&](const TreeEntry& e) { return e.name == part; });
    if (it == entries.end()) return std::optional<TreeEntry>();
    if (slash == std::string_view::npos) return std::optional<TreeEntry>(std::move(*it));
    // A path that goes on below a non-folder entry yields nothing rather than an error.
    if (it->kind != 1) return std::optional<TreeEntry>();
    tree = it->subtree;
    path.remove_prefix(slash + 1);
  }
}

}  // namespace backup::repo
