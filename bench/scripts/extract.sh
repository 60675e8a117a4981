#!/usr/bin/env bash
# Packing and extraction speed and peak memory of zub beside tar with zstd.
# Usage: extract.sh [WORKDIR]   (builds zub in build/ first)
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
work=${1:-$(mktemp -d)}
zub=$here/build/zub
"$here/bench/scripts/corpus.sh" "$work"
size=$(du -sb "$work/corpus" | cut -f1)
measure() {  # label, command...
  local label=$1; shift
  /usr/bin/time -q -f "%e %M" -o "$work/time" "$@" >/dev/null 2>&1 || true  # x exits 1 on refused names
  read -r secs kb < "$work/time"
  printf '%-28s %8.2f s %8.1f MB/s %8d MiB peak\n' "$label" "$secs" "$(echo "$size / 1048576 / $secs" | bc -l)" $((kb / 1024))
}
rm -rf "$work"/*.zub "$work"/*.tar.zst "$work"/out-*
echo "corpus: $((size / 1048576)) MiB"
measure "zub c --fast" "$zub" c --fast "$work/corpus" "$work/fast.zub"
measure "tar | zstd -3 -T0" sh -c "tar -C '$work' -cf - corpus | zstd -3 -T0 -q -o '$work/c.tar.zst'"
measure "zub x (fast archive)" "$zub" x "$work/fast.zub" "$work/out-zub"
mkdir -p "$work/out-tar"
measure "tar -x -I zstd" tar -C "$work/out-tar" -x -I zstd -f "$work/c.tar.zst"
measure "zub a (unchanged tree)" "$zub" a --fast "$work/corpus" "$work/fast.zub"
ls -l "$work/fast.zub" "$work/c.tar.zst" | awk '{print $5, $9}'
