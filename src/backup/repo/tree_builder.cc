/*
 * Groups the walked inputs by parent folder, then encodes and stores one tree per folder from the
 * deepest up, so each folder entry gets its child's tree id before its own record is hashed.
 * Regular-file entries come prebuilt from files and are moved out of it; other kinds are built
 * from the input itself. The root tree is the one under the empty path.
 */
#include "backup/repo/tree_builder.h"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "backup/crypto/hash.h"
#include "backup/repo/folder_order.h"

namespace backup::repo {

namespace {

constexpr std::uint8_t kTreeBlob = 2;

std::size_t depth(const std::string& path) {
  return path.empty() ? 0 : 1 + static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
}

}  // namespace

zub::Result<Id> build_trees(std::span<const pack::InputFile> inputs, std::map<std::string, TreeEntry>& files,
                                const crypto::Key32& id_key, BlobSink& sink, BackupStats& stats) {
  std::map<std::string, std::vector<TreeEntry>> folders;
  // The root always gets a tree, even with no inputs.
  folders[""];
  for (const auto& input : inputs) {
    // A folder input creates its own list, so an empty folder still gets a tree.
    if (input.kind == 1) folders[input.name];
    TreeEntry entry;
    if (input.kind == 0) {
      auto it = files.find(input.name);
      if (it == files.end()) continue;  // skipped while it was read
      entry = std::move(it->second);
      files.erase(it);
    } else {
      entry = TreeEntry::of(input);
    }
    folders[std::string(parent_folder(input.name))].push_back(std::move(entry));
  }

  std::vector<std::string> order;
  order.reserve(folders.size());
  for (const auto& kv : folders) order.push_back(kv.first);
  // Deeper paths first, and a child is one level deeper than its parent, so it is always stored
  // before it; stable sorting keeps map order among equal depths.
  std::stable_sort(order.begin(), order.end(),
                   [](const std::string& a, const std::string& b) { return depth(a) > depth(b); });

  std::unordered_map<std::string, Id> ids;
  for (const auto& path : order) {
    std::vector<TreeEntry> list = std::move(folders[path]);
    folders.erase(path);
    for (auto& e : list) {
      if (e.kind != 1) continue;
      const std::string child = path.empty() ? e.name : path + "/" + e.name;
      auto it = ids.find(child);
      // A folder entry whose child tree was not built fails here instead of carrying a zero
      // subtree id.
      if (it == ids.end()) return zub::Error::invalid_data("folder tree is inconsistent");
      e.subtree = it->second;
    }
    if (list.size() >= 2)
      std::stable_sort(list.begin(), list.end(), [](const TreeEntry& a, const TreeEntry& b) {
        return std::string_view(a.name).compare(b.name) < 0;
      });
    const zub::Bytes record = encode_tree(list);
    if (record.size() > kMaxTreeRecord)
      return zub::Error::invalid_input(
          fmt::format("folder '{}' has too many entries for one tree ({} entries)", path, list.size()));
    const Id id = crypto::keyed_digest(id_key, record);
    if (!sink.has(kTreeBlob, id)) ZUB_TRY(sink.add(kTreeBlob, id, record, stats));
    ids.emplace(path, id);
  }
  return ids.at("");
}

}  // namespace backup::repo
