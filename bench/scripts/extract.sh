#!/usr/bin/env bash
# Packing and extraction speed and peak memory of zub beside tar with zstd.
# Usage: extract.sh [WORKDIR]   (builds zub in build/ first)
#   ZUB=path         the zub binary (default build/zub)
#   ZUB_BEFORE=path  a second zub binary whose extraction is timed too, in the
#                    same run, on the same archive
#   CORES=n          pin every program to the first n cores (default all)
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
work=${1:-$(mktemp -d)}
zub=${ZUB:-$here/build/zub}
pin=()
[ -n "${CORES:-}" ] && pin=(taskset -c "0-$((CORES - 1))")
"$here/bench/scripts/corpus.sh" "$work"
size=$(du -sb "$work/corpus" | cut -f1)
measure() {  # label, command...
  local label=$1; shift
  sync  # nobody pays for the writes of the row before
  "${pin[@]}" /usr/bin/time -q -f "%e %M" -o "$work/time" "$@" >/dev/null 2>&1 || true  # x exits 1 on refused names
  read -r secs kb < "$work/time"
  printf '%-28s %8.2f s %8.1f MB/s %8d MiB peak\n' "$label" "$secs" "$(echo "$size / 1048576 / $secs" | bc -l)" $((kb / 1024))
}
rm -rf "$work"/*.zub "$work"/*.tar.zst "$work"/out-*
echo "corpus: $((size / 1048576)) MiB"
measure "zub c --fast" "$zub" c --fast "$work/corpus" "$work/fast.zub"
measure "tar | zstd -3 -T0" sh -c "tar -C '$work' -cf - corpus | zstd -3 -T0 -q -o '$work/c.tar.zst'"
measure "zub x (fast archive)" "$zub" x "$work/fast.zub" "$work/out-zub"
if [ -n "${ZUB_BEFORE:-}" ]; then
  measure "zub x, before" "$ZUB_BEFORE" x "$work/fast.zub" "$work/out-before"
fi
mkdir -p "$work/out-tar" "$work/out-tar-sync"
measure "zstd -d | tar -x" sh -c "zstd -d -q -c '$work/c.tar.zst' | tar -C '$work/out-tar' -x"
measure "zstd -d | tar -x && sync" sh -c "zstd -d -q -c '$work/c.tar.zst' | tar -C '$work/out-tar-sync' -x && sync"
measure "zub a (unchanged tree)" "$zub" a --fast "$work/corpus" "$work/fast.zub"
ls -l "$work/fast.zub" "$work/c.tar.zst" | awk '{print $5, $9}'
