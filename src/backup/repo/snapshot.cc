/*
 * Turns a Snapshot into its record bytes and back; the id is never written, so decode_snapshot
 * takes it from the caller and the record alone cannot name its snapshot.
 */
#include "backup/repo/snapshot.h"

#include "backup/repo/record_writer.h"

namespace backup::repo {

zub::Bytes Snapshot::encode() const {
  W w;
  w.u64(seq);
  w.u64(static_cast<std::uint64_t>(time));
  w.str(host);
  w.str(source);
  w.bytes(tree);
  w.u8(parent ? 1 : 0);
  if (parent) w.bytes(*parent);
  w.u32(skipped);
  return w.finish();
}

zub::Result<Snapshot> decode_snapshot(zub::ByteView record, const Id& id) {
  format::Reader r(record);
  Snapshot s;
  s.id = id;
  s.seq = ZUB_TRY(r.u64());
  s.time = ZUB_TRY(r.i64());
  s.host = ZUB_TRY(r.str());
  s.source = ZUB_TRY(r.str());
  s.tree = ZUB_TRY(id_of(r));
  const std::uint8_t flag = ZUB_TRY(r.u8());
  // Only 1 means a parent id follows; any other flag value leaves parent empty.
  if (flag == 1) s.parent = ZUB_TRY(id_of(r));
  s.skipped = ZUB_TRY(r.u32());
  return s;
}

}  // namespace backup::repo
