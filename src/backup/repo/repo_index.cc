// Loading the index segments into the location map.
#include "backup/crypto/envelope.h"
#include "backup/repo/repo.h"

namespace backup::repo {

// Segments are merged in listing order into one map; merge_segment settles duplicate blob ids
// against `packs`, and the first failure returns early, dropping the partial map.
zub::Result<LocationMap> Repo::load_index(const PackSet& packs) {
  LocationMap map;
  const auto segments = ZUB_TRY(names(*storage_, "index/"));
  for (const auto& segment : segments) {
    const auto sealed = ZUB_TRY(read_named(*storage_, "index/" + hex(segment), "index segment"));
    // The repository id is the context, so a segment sealed under another id, or as another kind,
    // fails authentication.
    const auto record = ZUB_TRY(open_packed(crypto::kIndexSegment, id(), sealed));
    ZUB_TRY(merge_segment(map, record, packs));
  }
  return map;
}

zub::Result<LocationMap> Repo::index() {
  const auto packs = ZUB_TRY(names(*storage_, "packs/"));
  return load_index(PackSet(packs.begin(), packs.end()));
}

}  // namespace backup::repo
